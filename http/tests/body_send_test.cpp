// The body writer: the 8192-byte buffer, chunk framing, the end of a body, gzip streams read back
// by Python's gzip and zlib, ranges of binary data and diverted output.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "body_oracle.h"
#include "http/http_session.h"
#include "zr_temp_dir.h"

namespace {

using httptest::Hex;
using httptest::PythonGunzip;
using httptest::Unchunk;

// A session wired to an in-memory stream. The session's stream pointer takes over mem, so mem here
// is a plain view for reading what went out, valid no longer than s holds that stream.
struct Writer {
    Writer() {
        mem = new CHTTPMemStream("");
        s.stream.reset(mem);
        s.serverVersion = 257;
    }
    const std::string& Out() const { return mem->Output(); }
    CICHTTP s;
    CHTTPMemStream* mem;
};

// Gives exactly n bytes, the same on each call, with the last line cut where n falls. The numbers
// step by 7919 modulo 1000 (0, 919, 838 ...), so neighbouring lines differ and a lost or swapped
// block shows up in a comparison.
std::string Text(size_t n) {
    std::string t;
    for (size_t i = 0; t.size() < n; i++) t += "<p>Line " + std::to_string(i * 7919 % 1000) + " of the page</p>\n";
    t.resize(n);
    return t;
}

}  // namespace

TEST(HTTPBodyWriter, TextLeavesInBlocksOfTheBuffer) {
    {
        Writer w;
        EXPECT_EQ(w.s.SndData("", 0), 0);
        std::string t = Text(8192);
        EXPECT_EQ(w.s.SndData(t.data(), int64_t(t.size())), 0);
        EXPECT_EQ(w.Out(), "");  // exactly a buffer: held until the flush
        EXPECT_EQ(w.s.SndData(nullptr, 0), 0);
        EXPECT_EQ(w.Out(), t);
    }
    Writer w;
    std::string t = Text(8193);
    EXPECT_EQ(w.s.SndData(t.data(), int64_t(t.size())), 0);
    EXPECT_EQ(w.Out(), t.substr(0, 8192));  // one full block, one byte kept
    // A length of -1 ends the body, which also pushes out the one byte still held.
    EXPECT_EQ(w.s.SndData(nullptr, -1), 0);
    EXPECT_EQ(w.Out(), t);
    EXPECT_EQ(w.s.bytesSent, 8193u);
}

TEST(HTTPBodyWriter, ChunkedText) {
    Writer w;
    // The arguments ask for chunking and for gzip, in that order.
    w.s.ArmBody(true, false);
    EXPECT_EQ(w.s.SndData("0123456789", 10), 0);
    EXPECT_EQ(w.s.SndData(nullptr, -1), 0);
    // Chunk sizes are hexadecimal, so ten bytes are announced as "a"; the zero-size chunk closes
    // the body.
    EXPECT_EQ(w.Out(), "a\r\n0123456789\r\n0\r\n\r\n");
    EXPECT_EQ(w.s.isChunked, 0);
    // Many pieces of a big body: whole blocks as chunks, then the rest and the end.
    Writer big;
    big.s.ArmBody(true, false);
    std::string t = Text(100000);
    // 777 does not divide 8192, so pieces straddle the block borders. The last of the 129 pieces
    // has 544 bytes.
    for (size_t at = 0; at < t.size(); at += 777) big.s.SndData(t.data() + at, int64_t(std::min<size_t>(777, t.size() - at)));
    big.s.SndData(nullptr, -1);
    int chunks = 0;
    EXPECT_EQ(Unchunk(big.Out(), &chunks), t);
    EXPECT_EQ(chunks, 13);  // twelve of 8192 bytes and the rest
    // The counter covers the framing as well as the text, so it is compared with the raw output
    // and not with the 100000 bytes of t.
    EXPECT_EQ(big.s.bytesSent, big.Out().size());
}

TEST(HTTPBodyWriter, GzipStreamsReadBackByPython) {
    struct Case {
        const char* name;
        std::string text;
        size_t piece;
    } cases[] = {
        {"small", "Hello, world", 5},
        {"a page", Text(60000), 1000},
        {"one write", Text(300000), 300000},
        {"random bytes", [] {
             std::string r;
             uint32_t x = 12345;
             // The product wraps at 32 bits and the top byte is kept. Such bytes hardly compress,
             // so the compressed stream is about as long as its input and spans several blocks.
             for (int i = 0; i < 50000; i++) r += char((x = x * 1103515245 + 12345) >> 24);
             return r;
         }(), 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        ASSERT_TRUE(w.s.ArmBody(true, true));
        for (size_t at = 0; at < c.text.size(); at += c.piece)
            ASSERT_EQ(w.s.SndData(c.text.data() + at, int64_t(std::min(c.piece, c.text.size() - at))), 0);
        ASSERT_EQ(w.s.SndData(nullptr, -1), 0);
        int chunks = 0;
        std::string member = Unchunk(w.Out(), &chunks);
        ASSERT_NE(member, "<bad framing>") << w.Out().substr(0, 64);
        // A gzip member has a 10-byte header and an 8-byte trailer; stopping here keeps the substr
        // below within bounds.
        ASSERT_GE(member.size(), 18u);
        // The length is given because the literal holds zero bytes, at the first of which a plain
        // conversion to a string would stop.
        EXPECT_EQ(member.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x0b", 10));
        EXPECT_EQ(PythonGunzip(member), Hex(c.text) + " True True\n");
        if (c.text.size() < 100) {
            EXPECT_EQ(chunks, 1);  // header, data and trailer in one chunk
        }
        EXPECT_EQ(w.s.compression, 0);
        // Ending the body frees the compressor and switches compression off, so nothing of this
        // body's state is left on the session.
        EXPECT_EQ(w.s.pCompressor, nullptr);
    }
}

TEST(HTTPBodyWriter, RangesOfBinaryData) {
    Writer w;
    w.s.rangeActive = 1;
    w.s.rangeFirst = 100;
    w.s.rangeLast = 199;
    std::string a(150, 0), b(150, 0);
    // The values of b wrap past 255 (i = 56 gives 0), so the two arrays differ at equal positions
    // and a slice from the wrong one is noticed.
    for (int i = 0; i < 150; i++) a[i] = char(i), b[i] = char(200 + i);
    EXPECT_EQ(w.s.SndBinaryData(a.data(), 150), 0);
    EXPECT_EQ(w.s.SndBinaryData(b.data(), 150), 0);
    // The range counts over both calls: a covers offsets 0-149 and gives its last 50 bytes, b
    // starts at 150 and gives its first 50. With no text pending the data is out without a flush.
    EXPECT_EQ(w.Out(), a.substr(100, 50) + b.substr(0, 50));
    // Pieces wholly before or after the range send nothing, one across it only its part.
    struct Case {
        int64_t first, last;
        std::vector<size_t> pieces;
    } cases[] = {
        {370, 3710, {5917, 236}}, {100, 199, {50, 50, 150, 300}}, {0, 0, {1, 1, 1}}, {10, -1, {4, 4, 4, 4}},
        {5, 9, {5, 5, 5}},        {0, 999, {1000, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last));
        Writer r;
        r.s.rangeActive = 1;
        r.s.rangeFirst = c.first;
        r.s.rangeLast = c.last;
        std::string all;
        for (size_t n : c.pieces) {
            std::string piece;
            // The letter follows the offset in the whole body, since all grows after the piece is
            // built; a slice shifted by one byte therefore differs.
            for (size_t i = 0; i < n; i++) piece += char('A' + (all.size() + i) % 26);
            all += piece;
            EXPECT_EQ(r.s.SndBinaryData(piece.data(), int64_t(n)), 0);
        }
        // A negative last leaves the range open. For 10 to -1 over four pieces of 4 bytes, end is
        // 16 and six bytes are expected.
        size_t end = c.last < 0 ? all.size() : std::min(all.size(), size_t(c.last) + 1);
        EXPECT_EQ(r.Out(), all.substr(size_t(c.first), end - size_t(c.first)));
    }
}

TEST(HTTPBodyWriter, BinaryDataJoinsPendingText) {
    Writer w;
    w.s.SndData("HEAD\r\n\r\n", 8);
    EXPECT_EQ(w.s.SndBinaryData("abc", 3), 0);
    EXPECT_EQ(w.Out(), "");  // appended to the buffer
    w.s.SndData(nullptr, 0);
    EXPECT_EQ(w.Out(), "HEAD\r\n\r\nabc");
    Writer c;
    c.s.SndData("HEAD\r\n\r\n", 8);
    // The head is already in the buffer when chunking starts, so it goes out unframed; armed
    // before the head, the framing would take in the head too.
    c.s.ArmBody(true, false);
    EXPECT_EQ(c.s.SndBinaryData("xyz", 3), 0);
    c.s.SndData(nullptr, -1);
    EXPECT_EQ(c.Out(), "HEAD\r\n\r\n3\r\nxyz\r\n0\r\n\r\n");
}

TEST(HTTPBodyWriter, EmptyBinaryDataBesidePendingTextAddsNothing) {
    Writer w;
    w.s.SndData("HEAD\r\n\r\n", 8);
    const char data[] = "binary bytes that are not a text\0tail";
    // The length rules, not a terminator: zero bytes are asked for although data points at text
    // with a zero byte inside.
    EXPECT_EQ(w.s.SndBinaryData(data, 0), 0);
    EXPECT_EQ(w.s.SndBinaryData(nullptr, 5), 0);
    w.s.SndData(nullptr, 0);
    EXPECT_EQ(w.Out(), "HEAD\r\n\r\n");
}

TEST(HTTPBodyWriter, DivertedOutputAndLines) {
    Writer w;
    // While this is set, text gathers in sndData and even a flush leaves the stream untouched.
    w.s.sndDiverted = 1;
    EXPECT_EQ(w.s.SndLinef("%s=%d", "x", 5), 0);
    EXPECT_EQ(w.s.SndData(nullptr, 0), 0);
    EXPECT_EQ(w.s.sndData, "x=5\r\n");
    EXPECT_EQ(w.Out(), "");
    w.s.sndDiverted = 0;
    std::string longLine(5000, 'l');
    EXPECT_EQ(w.s.SndLine(longLine.c_str()), 0);
    w.s.SndData(nullptr, 0);
    EXPECT_EQ(w.Out(), std::string(2046, 'l') + "\r\n");  // cut to 2046 characters
}

TEST(HTTPBodyWriter, AClosedConnectionEndsTheBody) {
    Writer w;
    ASSERT_TRUE(w.s.ArmBody(true, true));
    std::string t;  // random bytes: deflate's output fills blocks as the input comes
    uint32_t x = 99;
    for (int i = 0; i < 200000; i++) t += char((x = x * 1103515245 + 12345) >> 24);
    w.mem->Close();
    ZPErr r = 0;
    for (size_t at = 0; at < t.size() && r == 0; at += 4096) r = w.s.SndData(t.data() + at, 4096);
    EXPECT_NE(r, 0);
    // The end fails too on the closed stream, yet it still has to release the compressor.
    EXPECT_NE(w.s.SndData(nullptr, -1), 0);
    EXPECT_EQ(w.s.pCompressor, nullptr);  // freed at the failed end
    EXPECT_EQ(w.s.compression, 0);
}

TEST(HTTPBodyWriter, TheBuiltInPageOf507NamesTheStorage) {
    Writer w;
    w.s.keepAlive = 1;
    EXPECT_EQ(w.s.SendBuiltInPage(507, "full"), 0);
    EXPECT_EQ(w.Out().substr(0, w.Out().find("\r\n")), "HTTP/1.1 507 Insufficient Storage");
    // The whole answer left: its length matches the body after the head.
    size_t head = w.Out().find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    size_t at = w.Out().find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and 4 skips the blank line that ends the head.
    EXPECT_EQ(std::stoul(w.Out().substr(at + 16)), w.Out().size() - head - 4);
}
