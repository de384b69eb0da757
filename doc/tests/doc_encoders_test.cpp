// Document buffer base, base64 and quoted-printable streams, one-shot base64.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "doc/docbuf.h"
#include "doc_test_sinks.h"
#include "zr_temp_dir.h"

using doctest::StringDocBuf;

namespace {

// Feeds the text in slices of at most `piece` bytes, then flushes with a null, zero-length Write.
// `piece` must be at least 1, since the loop advances by it. An empty input skips the loop, so
// only the flush is tested.
std::string B64Stream(const std::string& in, size_t piece) {
    StringDocBuf sink;
    CBSBase64Encode enc;
    enc.Init(&sink);
    for (size_t i = 0; i < in.size(); i += piece) {
        size_t n = std::min(piece, in.size() - i);
        EXPECT_EQ(0, enc.Write(in.data() + i, n));
    }
    EXPECT_EQ(0, enc.Write(nullptr, 0));
    return sink.text;
}

// Same slicing as B64Stream, with `exact` handed to the encoder's constructor. The closing flush
// matters because a last line without a line end stays in the encoder until then.
std::string QPStream(const std::string& in, size_t piece, bool exact = false) {
    StringDocBuf sink;
    CBSQPEncode enc(exact);
    enc.Init(&sink);
    for (size_t i = 0; i < in.size(); i += piece) {
        size_t n = std::min(piece, in.size() - i);
        EXPECT_EQ(0, enc.Write(in.data() + i, n));
    }
    EXPECT_EQ(0, enc.Write(nullptr, 0));
    return sink.text;
}

// Splits at CR LF only, so a lone CR or LF stays inside its line. No empty entry follows a final
// CR LF: "a\r\nb\r\n" and "a\r\nb" both give two entries, so the result doesn't tell whether the
// last line was ended. "\r\n\r\n" gives two empty lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find("\r\n", pos);
        if (e == std::string::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, e - pos));
        pos = e + 2;
    }
    return out;
}

// A file that can't be opened comes back as an empty string, not as an error. Binary mode here and
// in WriteFile keeps CR and LF bytes unconverted on platforms that translate them.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), std::streamsize(data.size()));
}

// Runs Python's base64 or quopri over every encoded text; returns the decoded bytes.
std::vector<std::string> PythonDecode(const char* mode, const std::vector<std::string>& encoded) {
    zrtest::TempDir dir("doc_codec");
    // The index in the file name ties each result to its input: enc_3 is read back as dec_3, so
    // the returned vector has the order and length of `encoded`.
    for (size_t i = 0; i < encoded.size(); ++i) WriteFile(dir / ("enc_" + std::to_string(i)), encoded[i]);
    std::string cmd = std::string("/usr/bin/python3 ") + ZR_SOURCE_DIR + "/doc/tests/data/decode_streams.py " + mode +
                      " " + dir.path() + " " + std::to_string(encoded.size());
    // EXPECT doesn't stop the function, so after a failed run the reads below still happen, and an
    // absent result file shows up as an empty decoded text.
    EXPECT_EQ(0, std::system(cmd.c_str()));
    std::vector<std::string> out;
    for (size_t i = 0; i < encoded.size(); ++i) out.push_back(ReadFile(dir / ("dec_" + std::to_string(i))));
    return out;
}

// Random inputs of 0 to 10,000 bytes; the first ones pin the ends of the range.
std::vector<std::string> RandomInputs(std::mt19937& rng, size_t count, bool textLike) {
    std::vector<std::string> out;
    std::uniform_int_distribution<int> len(0, 10000), byte(0, 255), pick(0, 9);
    for (size_t i = 0; i < count; ++i) {
        // The first three sizes are fixed at 0, 1 and 10000, so `count` must be at least 3 to
        // cover both ends. Only later inputs draw a length from the generator.
        size_t n = i == 0 ? 0 : i == 1 ? 1 : i == 2 ? 10000 : size_t(len(rng));
        std::string s(n, '\0');
        for (auto& c : s) {
            // Drawn for binary inputs too, though only text-like ones use it. In the text-like
            // case the string has 7 characters but the index runs to 7, which picks the literal's
            // own terminating NUL. So NUL bytes are mixed in on purpose of the modulus, and '.'
            // comes up twice as often as the others.
            int r = pick(rng);
            // Text-like inputs favour blanks, line ends, dots and "From " so the line rules are hit.
            if (textLike && r < 3) c = " \t\r\n..F"[byte(rng) % 8];
            else if (textLike && r < 7) c = char('a' + byte(rng) % 26);
            else c = char(byte(rng));
        }
        // Overwrites five bytes with five, so the length stays n. Index 0 is empty and fails the
        // size check, so the inputs that get it are 3, 6, 9 and so on.
        if (textLike && n > 20 && (i % 3) == 0) s.replace(0, 5, "From ");
        out.push_back(s);
    }
    return out;
}

// What a quoted-printable round trip gives back: line ends (CR LF, CR, LF) become LF, NULs are
// dropped, and the flush ends a last line that had no line end.
std::string QPExpected(const std::string& in) {
    // Line ends are settled before NULs are dropped, and the order shows: "\r\0\n" becomes
    // "\n\0\n" and then two line ends. Dropping NULs first would join the CR and LF into one.
    std::string t;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r') {
            if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
            t += '\n';
        } else {
            t += in[i];
        }
    }
    std::string out;
    for (char c : t)
        if (c != '\0') out += c;
    // Tested after the NULs are gone, so an input of nothing but NULs expects an empty result and
    // not a lone line end.
    if (!out.empty() && out.back() != '\n') out += '\n';
    // A trailing CR alone is a line end too; an input "x\r" gives "x\n" above.
    return out;
}

}  // namespace

// ---- CDocBuf ----

TEST(DocBuf, WriteLineAddsCrLf) {
    StringDocBuf sink;
    ASSERT_EQ(0, sink.WriteLine("abc", 3));
    EXPECT_EQ("abc\r\n", sink.text);
    EXPECT_EQ(0, sink.StyleData("x", 1));
    EXPECT_EQ(0, sink.DocEditData("x", 1));
    EXPECT_EQ("abc\r\n", sink.text);
}

TEST(DocBuf, WriteLineStopsAtFailingWrite) {
    StringDocBuf sink;
    // With 0 the sink refuses its very first write and returns 7151. WriteLine has to pass that
    // code on unchanged. The refused attempt still counts in `writes`, which is why 1 is expected
    // below with no text stored.
    sink.failAfter = 0;
    EXPECT_EQ(7151, sink.WriteLine("abc", 3));
    EXPECT_EQ(1, sink.writes);  // "\r\n" was not attempted
    EXPECT_EQ("", sink.text);
}

// ---- base64 ----

TEST(Base64Stream, Rfc4648Vectors) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {{"", ""},           {"f", "Zg==\r\n"},         {"fo", "Zm8=\r\n"},
                {"foo", "Zm9v\r\n"}, {"foob", "Zm9vYg==\r\n"}, {"fooba", "Zm9vYmE=\r\n"},
                {"foobar", "Zm9vYmFy\r\n"}};
    // A piece of 100 hands over each row in one call. A piece of 1 splits every group of three, so
    // the encoder must carry leftover bytes from call to call.
    for (const auto& r : rows) {
        EXPECT_EQ(r.out, B64Stream(r.in, 100)) << "input '" << r.in << "'";
        EXPECT_EQ(r.out, B64Stream(r.in, 1)) << "input '" << r.in << "' byte by byte";
    }
}

TEST(Base64Stream, FullLineGoesOutAtOnce) {
    StringDocBuf sink;
    CBSBase64Encode enc;
    enc.Init(&sink);
    // 48 bytes are 16 groups of three and make one full line of 64 characters. The 49th byte is
    // the start of a second line.
    std::string in(49, 'M');  // "MMM" is "TU1N"
    ASSERT_EQ(0, enc.Write(in.data(), 48));
    std::string line;
    for (int i = 0; i < 16; ++i) line += "TU1N";
    EXPECT_EQ(line + "\r\n", sink.text);
    // One byte is not a full line, so it stays pending and the sink's text is unchanged until the
    // flush pads it to "TQ==".
    ASSERT_EQ(0, enc.Write(in.data() + 48, 1));
    EXPECT_EQ(line + "\r\n", sink.text);
    ASSERT_EQ(0, enc.Write(nullptr, 0));
    EXPECT_EQ(line + "\r\nTQ==\r\n", sink.text);
}

TEST(Base64Stream, FlushWithNothingPendingWritesNothing) {
    StringDocBuf sink;
    CBSBase64Encode enc;
    enc.Init(&sink);
    EXPECT_EQ(0, enc.Write(nullptr, 0));
    EXPECT_EQ(0, enc.Write("x", 0));
    EXPECT_EQ("", sink.text);
    // Counting writes also catches a zero-length write to the sink, which the empty text alone
    // would not show.
    EXPECT_EQ(0, sink.writes);
}

TEST(Base64Stream, FlushEmptiesPendingBytes) {
    StringDocBuf sink;
    CBSBase64Encode enc;
    enc.Init(&sink);
    ASSERT_EQ(0, enc.Write("f", 1));
    ASSERT_EQ(0, enc.Write(nullptr, 0));
    ASSERT_EQ(0, enc.Write(nullptr, 0));  // a second flush adds nothing
    EXPECT_EQ("Zg==\r\n", sink.text);
    // The encoder can be used again after a flush. "fo" starts a new group and a new line instead
    // of joining the "f" that was already padded out.
    ASSERT_EQ(0, enc.Write("fo", 2));
    ASSERT_EQ(0, enc.Write(nullptr, 0));
    EXPECT_EQ("Zg==\r\nZm8=\r\n", sink.text);
}

TEST(Base64Stream, SinkFailureIsReturned) {
    StringDocBuf sink;
    sink.failAfter = 0;
    CBSBase64Encode enc;
    enc.Init(&sink);
    // 48 bytes complete a line, so the sink is reached inside this Write and the error comes back
    // at once.
    std::string in(48, 'a');
    EXPECT_EQ(7151, enc.Write(in.data(), in.size()));
    CBSBase64Encode enc2;
    StringDocBuf sink2;
    sink2.failAfter = 0;
    enc2.Init(&sink2);
    // Two bytes only wait in the encoder, so this succeeds although the sink is set to fail. The
    // error surfaces at the flush, which is why callers must check that result too.
    ASSERT_EQ(0, enc2.Write("ab", 2));
    EXPECT_EQ(7151, enc2.Write(nullptr, 0));
}

TEST(Base64Stream, RandomInputsDecodeWithPython) {
    std::mt19937 rng(20261212);
    auto inputs = RandomInputs(rng, 40, false);
    // Starts at 1 because B64Stream can't advance by 0. Sizes up to 700 make calls end at varying
    // places within a group and a 64-character line.
    std::uniform_int_distribution<size_t> piece(1, 700);
    std::vector<std::string> encoded;
    for (const auto& in : inputs) {
        std::string enc = B64Stream(in, piece(rng));
        auto lines = Lines(enc);
        for (size_t i = 0; i < lines.size(); ++i) {
            // Only the last line may be short. A short line earlier would mean the encoder had
            // broken a line at a call boundary.
            if (i + 1 < lines.size()) EXPECT_EQ(64u, lines[i].size()) << "line " << i;
            else EXPECT_LE(lines[i].size(), 64u);
        }
        encoded.push_back(enc);
    }
    auto decoded = PythonDecode("b64", encoded);
    for (size_t i = 0; i < inputs.size(); ++i)
        EXPECT_TRUE(decoded[i] == inputs[i]) << "input " << i << " of " << inputs[i].size() << " bytes";
}

TEST(Base64Encode, Rfc4648VectorsAndRoom) {
    char out[64];
    // Unlike the stream, the one-shot form adds no CR LF. The last row reaches the top of the
    // alphabet: FF FE FD splits into the values 63, 63, 59, 61, which are "//79".
    const struct {
        const char* in;
        const char* out;
    } rows[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
                {"\xff\xfe\xfd", "//79"}};
    for (const auto& r : rows) {
        uint64_t n = Base64Encode(r.in, strlen(r.in), out, sizeof out);
        // The string is built from the returned count, so the test doesn't depend on a terminator
        // in `out`.
        EXPECT_EQ(r.out, std::string(out, n)) << r.in;
    }
    // Room for one group only: "test" needs 8 characters.
    EXPECT_EQ(4u, Base64Encode("test", 4, out, 7));
    EXPECT_EQ("dGVz", std::string(out, 4));
    // Three characters can't hold even one group, so nothing is produced. Output is cut at whole
    // groups, not at characters.
    EXPECT_EQ(0u, Base64Encode("test", 4, out, 3));
}

TEST(Base64Encode, RandomInputsMatchPython) {
    std::mt19937 rng(7);
    auto inputs = RandomInputs(rng, 20, false);
    std::vector<std::string> encoded;
    for (const auto& in : inputs) {
        // Padded output takes 4 characters for each started group of 3 bytes. The added 8 covers
        // the padding and the rounding down: 10000 bytes need 13336 and get 13341, and 1 byte
        // needs 4 and gets 9.
        std::string out(in.size() * 4 / 3 + 8, '\0');
        out.resize(Base64Encode(in.data(), in.size(), out.data(), out.size()));
        EXPECT_EQ(0u, out.size() % 4);
        encoded.push_back(out);
    }
    auto decoded = PythonDecode("b64", encoded);
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_TRUE(decoded[i] == inputs[i]) << "input " << i;
}

// ---- quoted-printable ----

TEST(QPStream, Table) {
    // These lengths sit on both sides of the 76-column limit. An encoded blank takes 3 columns, so
    // 73 + 3 = 76 still fits, while 74 + 3 = 77 forces a soft break first.
    const std::string l74(74, 'a'), l73(73, 'b');
    // "From" is escaped only with the blank after it, so "From" alone and "Fromage" pass
    // unchanged. A soft break needs a column for its own '=': 80 x's split into 75 plus '=' and 5
    // more, and after 71 c's and one "=FF" (74 columns) a second "=FF" no longer fits.
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"From here\r\n", "=46rom here\r\n"},
        {"From", "From\r\n"},
        {"Fromage\n", "Fromage\r\n"},
        {".dot\r\n", "..dot\r\n"},
        {"a.\n.\n", "a.\r\n..\r\n"},
        {"end \r\n", "end=20\r\n"},
        {"tab\t\n", "tab=09\r\n"},
        {"\n\n", "\r\n\r\n"},
        {"caf\xE9", "caf=E9\r\n"},
        {std::string("a\0b", 3), "ab\r\n"},
        {"~x=y", "=7Ex=3Dy\r\n"},
        {"a\tb\fc", "a\tb\fc\r\n"},
        {"\x7F\x01", "=7F=01\r\n"},
        {"\"!#$@[\\]^{|}", "=22=21=23=24=40=5B=5C=5D=5E=7B=7C=7D\r\n"},
        {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x') + "\r\n"},
        // An encoded trailing blank that would pass 76 columns goes to the next line.
        {l74 + " \n", l74 + "=\r\n=20\r\n"},
        {l73 + " \n", l73 + "=20\r\n"},
        // A blank at the very end is encoded by the flush too: decoders drop trailing blanks.
        {"end ", "end=20\r\n"},
        {std::string(71, 'c') + "\xFF\xFF", std::string(71, 'c') + "=FF=\r\n=FF\r\n"},
        {"x\r", "x\r\n"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.out, QPStream(r.in, 1000)) << "input '" << r.in << "'";
        // Byte by byte, the encoder has to recognise "From ", a blank before a line end and a CR
        // LF pair although their bytes arrive in separate calls.
        EXPECT_EQ(r.out, QPStream(r.in, 1)) << "input '" << r.in << "' byte by byte";
    }
}

TEST(QPStream, CrAtEndOfOneCallAndLfAtStartOfNext) {
    StringDocBuf sink;
    CBSQPEncode enc;
    enc.Init(&sink);
    // After the CR the line is still held back. The LF that opens the next call belongs to the
    // same line end, so it must not add an empty line.
    ASSERT_EQ(0, enc.Write("ab\r", 3));
    EXPECT_EQ("", sink.text);
    ASSERT_EQ(0, enc.Write("\ncd", 3));
    ASSERT_EQ(0, enc.Write(nullptr, 0));
    EXPECT_EQ("ab\r\ncd\r\n", sink.text);
}

TEST(QPStream, FlushOfEmptyLineWritesNothing) {
    StringDocBuf sink;
    CBSQPEncode enc;
    enc.Init(&sink);
    EXPECT_EQ(0, enc.Write(nullptr, 0));
    // The line end already sent the line out, so the flush that follows has nothing to finish and
    // must not add a blank line.
    ASSERT_EQ(0, enc.Write("a\n", 2));
    EXPECT_EQ(0, enc.Write(nullptr, 0));
    EXPECT_EQ("a\r\n", sink.text);
}

TEST(QPStream, SinkFailureKeepsTheLine) {
    StringDocBuf sink;
    sink.failAfter = 0;
    CBSQPEncode enc;
    enc.Init(&sink);
    // 74 columns plus an encoded blank pass the limit, so this input needs two output lines. The
    // failure therefore strikes while part of the text is still to be written.
    std::string in(74, 'a');
    in += " \n";
    EXPECT_EQ(7151, enc.Write(in.data(), in.size()));
    // Once the sink works again, a flush writes the kept line whole.
    sink.failAfter = -1;
    ASSERT_EQ(0, enc.Write(nullptr, 0));
    EXPECT_EQ(std::string(74, 'a') + "=\r\n=20\r\n", sink.text);
}

TEST(QPStream, RandomInputsDecodeWithPython) {
    std::mt19937 rng(4242);
    auto inputs = RandomInputs(rng, 30, true);
    // Both sets draw from the same generator, so changing the first count also changes the binary
    // inputs.
    auto binary = RandomInputs(rng, 10, false);
    inputs.insert(inputs.end(), binary.begin(), binary.end());
    std::uniform_int_distribution<size_t> piece(1, 700);
    std::vector<std::string> encoded;
    for (size_t k = 0; k < inputs.size(); ++k) {
        std::string enc = QPStream(inputs[k], piece(rng));
        for (const auto& line : Lines(enc)) {
            // A leading ".." is transport dot doubling, not part of the encoded line.
            size_t len = line.size() - (line.size() >= 2 && line[0] == '.' ? 1 : 0);
            EXPECT_LE(len, 76u) << "input " << k << " line '" << line << "'";
            // rfind with position 0 looks only at the start of the line and gives 0 on a match, so
            // a "From " further along is allowed.
            EXPECT_NE(0, line.rfind("From ", 0)) << "input " << k;
            if (!line.empty()) {
                EXPECT_TRUE(line.back() != ' ' && line.back() != '\t') << line;
            }
        }
        encoded.push_back(enc);
    }
    auto decoded = PythonDecode("qp", encoded);
    for (size_t i = 0; i < inputs.size(); ++i)
        EXPECT_TRUE(decoded[i] == QPExpected(inputs[i])) << "input " << i << " of " << inputs[i].size() << " bytes";
    // The same texts through qprint, a decoder of its own.
    auto viaQprint = PythonDecode("qprint", encoded);
    for (size_t i = 0; i < inputs.size(); ++i)
        EXPECT_TRUE(viaQprint[i] == QPExpected(inputs[i])) << "qprint, input " << i;
}

// The exact form (a file's bytes): whatever the bytes, their line ends and NULs, and whether the
// last line has its line end, two decoders of their own give them back as they were.
TEST(QPStream, ExactBytesDecodeAsTheyWere) {
    std::mt19937 rng(977);
    // The NUL row gives its length because a plain literal would end at the first NUL. These ten
    // rows are tied to the `k < 10` below, which feeds them in slices of 1, 2 and 3 bytes in turn.
    std::vector<std::string> inputs = {
        "unix\nlines\nno final line end",
        "dos\r\nlines\r\n",
        "mac\rlines\r",
        std::string("nul\0inside\r\n\0", 13),
        "trailing blank \r\ntrailing blank at the end ",
        "\r\n\r\n",
        "\n",
        "\r",
        ".dot\r\nFrom here\nFrom there\r\n",
        std::string(200, 'x') + "\n" + std::string(75, 'y'),
    };
    auto text = RandomInputs(rng, 20, true);
    auto binary = RandomInputs(rng, 10, false);
    inputs.insert(inputs.end(), text.begin(), text.end());
    inputs.insert(inputs.end(), binary.begin(), binary.end());
    std::uniform_int_distribution<size_t> piece(1, 300);
    std::vector<std::string> encoded;
    for (size_t k = 0; k < inputs.size(); ++k) {
        std::string enc = QPStream(inputs[k], k < 10 ? 1 + k % 3 : piece(rng), true);
        for (const auto& line : Lines(enc)) {
            size_t len = line.size() - (line.size() >= 2 && line[0] == '.' ? 1 : 0);
            EXPECT_LE(len, 76u) << "input " << k << " line '" << line << "'";
            // The exact form may not drop a NUL as the default form does, nor let it through raw,
            // so it has to appear encoded.
            EXPECT_EQ(line.find('\0'), std::string::npos) << "input " << k;
        }
        encoded.push_back(enc);
    }
    // Python's and qprint's decoders write a hard line end as their own line end (LF).
    auto decoded = PythonDecode("qp", encoded);
    auto viaQprint = PythonDecode("qprint", encoded);
    for (size_t i = 0; i < inputs.size(); ++i) {
        // Only a CR LF pair turns into LF here. Lone CRs, lone LFs and NULs stay, unlike in
        // QPExpected: "dos\r\nlines\r\n" becomes "dos\nlines\n", but "mac\rlines\r" is unchanged.
        std::string local;
        for (size_t at = 0; at < inputs[i].size(); at++) {
            if (inputs[i].compare(at, 2, "\r\n") == 0) {
                local += '\n';
                at++;
            } else {
                local += inputs[i][at];
            }
        }
        EXPECT_TRUE(decoded[i] == local) << "input " << i << " of " << inputs[i].size() << " bytes: " << encoded[i];
        EXPECT_TRUE(viaQprint[i] == local) << "qprint, input " << i << ": " << encoded[i];
        // Decoded with CR LF hard line ends, as a mail reader keeps them: the bytes themselves.
        std::string exact;
        for (const auto& line : Lines(encoded[i])) {
            std::string l = line.rfind("..", 0) == 0 ? line.substr(1) : line;
            // A '=' that is data is written as "=3D", so one at the end of a line can only be a
            // soft break. It is removed before the escapes are read.
            bool soft = !l.empty() && l.back() == '=';
            if (soft) l.pop_back();
            for (size_t at = 0; at < l.size(); at++) {
                if (l[at] == '=' && at + 2 < l.size()) {
                    exact += char(std::stoi(l.substr(at + 1, 2), nullptr, 16));
                    // Skips the two hex digits, and the loop's own step skips the '='.
                    at += 2;
                } else {
                    exact += l[at];
                }
            }
            // Each hard line end gives back CR LF. An input without a final line end therefore
            // matches only if its last encoded line ends in a soft break.
            if (!soft) exact += "\r\n";
        }
        EXPECT_TRUE(exact == inputs[i]) << "input " << i << ": " << encoded[i];
    }
}
