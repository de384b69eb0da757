// Request bodies apart from any session: the framing a head announces, and the reader by
// length and in chunks (each case whole and again one byte at a time) with its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "http/header_bag.h"
#include "http/http_wire.h"
#include "http/request_body.h"
#include "zp/zp_mem.h"

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// Copies by size, not up to a NUL, so binary bodies compare whole and the zero byte the reader
// puts after the body is part of the text. The handle is locked just for the copy and still
// belongs to the caller.
std::string HandleText(ZPHandle h) {
    if (!h) return "<none>";
    uint64_t n = ZPGetHandleSize64(h);
    auto* p = static_cast<const char*>(ZPLockHandle(h));
    std::string s(p, size_t(n));
    ZPUnlockHandle(h);
    return s;
}

}  // namespace

// The two headers together are refused whatever they say, even "0" with "identity". A list of
// lengths passes if its values agree. A coding other than a single "chunked" gets 501, while a
// repeated "chunked" or an empty list gets 400. A number too large for 64 bits saturates instead
// of wrapping to a small length, so a limit can still catch it.
TEST(HTTPBodyFraming, Table) {
    struct Case {
        const char* cl;  // null: absent
        const char* te;
        int status;
        HTTPBodyKind kind;
        uint64_t length;
    } cases[] = {
        {nullptr, nullptr, 0, HTTPBodyKind::none, 0},
        {"5", nullptr, 0, HTTPBodyKind::length, 5},
        {"0", nullptr, 0, HTTPBodyKind::length, 0},
        {"007", nullptr, 0, HTTPBodyKind::length, 7},
        {"5, 5", nullptr, 0, HTTPBodyKind::length, 5},  // one value repeated
        {"5, 6", nullptr, 400, HTTPBodyKind::none, 0},  // two values
        {"5,", nullptr, 400, HTTPBodyKind::none, 0},
        {"+5", nullptr, 400, HTTPBodyKind::none, 0},
        {"-1", nullptr, 400, HTTPBodyKind::none, 0},
        {"5 5", nullptr, 400, HTTPBodyKind::none, 0},
        {"0x10", nullptr, 400, HTTPBodyKind::none, 0},
        {"5.0", nullptr, 400, HTTPBodyKind::none, 0},
        {"five", nullptr, 400, HTTPBodyKind::none, 0},
        {"99999999999999", nullptr, 0, HTTPBodyKind::length, 99999999999999ull},
        {"999999999999999999999999999999", nullptr, 0, HTTPBodyKind::length, UINT64_MAX},  // saturates
        {nullptr, "chunked", 0, HTTPBodyKind::chunked, 0},
        {nullptr, "Chunked", 0, HTTPBodyKind::chunked, 0},
        {nullptr, " chunked ", 0, HTTPBodyKind::chunked, 0},
        {nullptr, "chunked, identity", 501, HTTPBodyKind::none, 0},
        {nullptr, "gzip, chunked", 501, HTTPBodyKind::none, 0},
        {nullptr, "identity", 501, HTTPBodyKind::none, 0},
        {nullptr, "chunked;x=1", 501, HTTPBodyKind::none, 0},
        {nullptr, "chunked, chunked", 400, HTTPBodyKind::none, 0},
        {nullptr, ",", 400, HTTPBodyKind::none, 0},
        {"5", "chunked", 400, HTTPBodyKind::none, 0},  // both: the two readers of a proxy chain
        {"0", "identity", 400, HTTPBodyKind::none, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cl ? c.cl : "-") + " / " + (c.te ? c.te : "-"));
        CHTTPHeaderBag bag;
        // A header is set just when the row has one, as an absent header and an empty one are
        // different cases.
        if (c.cl) bag.Set("content-length", c.cl);
        if (c.te) bag.Set("transfer-encoding", c.te);
        HTTPBodyFrame f;
        f.kind = HTTPBodyKind::chunked;  // overwritten
        const char* why = nullptr;
        EXPECT_EQ(HTTPBodyFrameOf(bag, &f, &why), c.status);
        ASSERT_NE(why, nullptr);
        // The reason is never null: it is empty text on success and says something when a status
        // is returned.
        EXPECT_EQ(c.status != 0, why[0] != 0);
        // The frame of a refused head is not compared; the kind and length in those rows are
        // fillers.
        if (c.status) continue;
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.length, c.length);
    }
}

// The reader over the bytes after a head; "NEXT" follows each body and must stay unread.
TEST(HTTPBodyReader, Table) {
    struct Case {
        const char* name;
        HTTPBodyKind kind;
        uint64_t length;
        std::string input;
        ZPErr result;
        // The status to send to the client: 400 for broken framing, 413 for too much data, and 0
        // when the read succeeded or the client has gone and there is nobody to answer.
        int answer;
        std::string body;  // of a read that succeeds
        // False in the rows that end in a close, because the reader would take the added bytes for
        // the missing part of the body or its framing.
        bool next = true;  // "NEXT" is appended and must stay unread
    } cases[] = {
        {"empty by length", HTTPBodyKind::length, 0, "", 0, 0, ""},
        {"by length", HTTPBodyKind::length, 11, "hello world", 0, 0, "hello world"},
        {"binary by length", HTTPBodyKind::length, 6, std::string("a\0\r\n\xff" "b", 6), 0, 0,
         std::string("a\0\r\n\xff" "b", 6)},
        {"one chunk", HTTPBodyKind::chunked, 0, "5\r\nhello\r\n0\r\n\r\n", 0, 0, "hello"},
        {"chunks", HTTPBodyKind::chunked, 0, "3\r\nabc\r\nA\r\n0123456789\r\n1\r\n\n\r\n0\r\n\r\n", 0, 0,
         "abc0123456789\n"},
        {"hex in both cases, leading zeros", HTTPBodyKind::chunked, 0,
         "000b\r\nhello world\r\nB\r\nHELLO WORLD\r\n00000000000000000000000000000000000000\r\n\r\n", 0, 0,
         "hello worldHELLO WORLD"},
        {"extensions are ignored", HTTPBodyKind::chunked, 0,
         "5;name=value\r\nhello\r\n2 ; a=\"x;y\"\r\n!!\r\n0;last\r\n\r\n", 0, 0, "hello!!"},
        {"trailer lines are read", HTTPBodyKind::chunked, 0, "2\r\nok\r\n0\r\nX-Sum: 1\r\nX-More: two\r\n\r\n", 0, 0,
         "ok"},
        {"chunk data holding CR LF", HTTPBodyKind::chunked, 0, "4\r\n\r\n\r\n\r\n0\r\n\r\n", 0, 0, "\r\n\r\n"},
        {"no chunk at all", HTTPBodyKind::chunked, 0, "0\r\n\r\n", 0, 0, ""},
        // Refusals.
        {"empty chunk-size line", HTTPBodyKind::chunked, 0, "\r\nhello\r\n0\r\n\r\n", kHTTPErrBadBody, 400, ""},
        {"not hexadecimal", HTTPBodyKind::chunked, 0, "zz\r\n", kHTTPErrBadBody, 400, ""},
        {"a sign", HTTPBodyKind::chunked, 0, "-5\r\nhello\r\n0\r\n\r\n", kHTTPErrBadBody, 400, ""},
        {"junk after the size", HTTPBodyKind::chunked, 0, "5 x\r\nhello\r\n0\r\n\r\n", kHTTPErrBadBody, 400, ""},
        {"40 hex digits", HTTPBodyKind::chunked, 0, std::string(40, 'f') + "\r\nx\r\n0\r\n\r\n", kHTTPErrBadBody, 400,
         ""},
        {"beyond 63 bits", HTTPBodyKind::chunked, 0, "8000000000000000\r\nx\r\n", kHTTPErrBadBody, 400, ""},
        {"data not ended by CR LF", HTTPBodyKind::chunked, 0, "5\r\nhelloXX\r\n0\r\n\r\n", kHTTPErrBadBody, 400, ""},
        {"data ended by LF only", HTTPBodyKind::chunked, 0, "5\r\nhello\n0\r\n\r\n", kHTTPErrBadBody, 400, "", false},
        {"control byte in an extension", HTTPBodyKind::chunked, 0, std::string("5;a\0b\r\nhello\r\n0\r\n\r\n", 19),
         kHTTPErrBadBody, 400, ""},
        {"trailer line without a colon", HTTPBodyKind::chunked, 0, "0\r\nnot a header\r\n\r\n", kHTTPErrBadBody, 400,
         ""},
        {"folded trailer line", HTTPBodyKind::chunked, 0, "0\r\nX: a\r\n b\r\n\r\n", kHTTPErrBadBody, 400, ""},
        {"length over the limit", HTTPBodyKind::length, 1001, std::string(1001, 'x'), kHTTPErrBadBody, 413, ""},
        {"largest chunk size", HTTPBodyKind::chunked, 0, "7fffffffffffffff\r\nx\r\n", kHTTPErrBadBody, 413, ""},
        {"chunk over the limit", HTTPBodyKind::chunked, 0, "3EA\r\n", kHTTPErrBadBody, 413, ""},
        {"chunks adding up over the limit", HTTPBodyKind::chunked, 0,
         "1F4\r\n" + std::string(500, 'a') + "\r\n1F5\r\n" + std::string(501, 'b') + "\r\n0\r\n\r\n", kHTTPErrBadBody,
         413, ""},
        // The client goes away.
        {"closed inside a length", HTTPBodyKind::length, 20, "only ten b", kHTTPErrClosed, 0, "", false},
        {"closed inside a chunk", HTTPBodyKind::chunked, 0, "a\r\nabc", kHTTPErrClosed, 0, "", false},
        {"closed before the chunk end", HTTPBodyKind::chunked, 0, "3\r\nabc", kHTTPErrClosed, 0, "", false},
        {"closed inside a size line", HTTPBodyKind::chunked, 0, "3\r\nabc\r\n1", kHTTPErrClosed, 0, "", false},
        {"closed before the trailer ends", HTTPBodyKind::chunked, 0, "0\r\nX: 1\r\n", kHTTPErrClosed, 0, "", false},
    };
    for (const Case& c : cases) {
        // Whole, byte by byte, and in sevens: the small steps split size lines, data and CR LF
        // pairs at different places, and the outcome must not depend on where.
        for (size_t step : {size_t(0), size_t(1), size_t(7)}) {
            for (bool keep : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step) + (keep ? " kept" : " dropped"));
                std::string input = c.input + (c.next ? "NEXT" : "");
                CHTTPMemStream s(input);
                if (step) s.Drip(step);
                HTTPBodyFrame f;
                f.kind = c.kind;
                f.length = c.length;
                HTTPBodyContext ctx;
                // The refusals are built around this limit: 1001 bytes by length, a single chunk
                // of 3EA (1002), and chunks of 1F4 and 1F5, which are 500 + 501 = 1001. The last
                // case shows that the running sum counts, not the single chunk.
                ctx.limit = 1000;
                ZPHandle h = 12345;  // replaced
                HTTPBodyOutcome o;
                // A null handle pointer reads the body and drops it. Result and answer must be the
                // same as when it is kept, so dropping skips none of the checks.
                ZPErr r = HTTPReadBody(s, f, ctx, keep ? &h : nullptr, &o);
                EXPECT_EQ(r, c.result);
                EXPECT_EQ(o.answer, c.answer);
                if (!keep) continue;
                if (r) {
                    // A failed read sets the handle to 0, also when part of the body had arrived,
                    // so the caller has nothing to dispose of.
                    EXPECT_EQ(h, 0u);
                    continue;
                }
                // One zero byte follows the body in the handle, and the byte count in the outcome
                // leaves it out.
                EXPECT_EQ(HandleText(h), c.body + std::string(1, '\0'));
                EXPECT_EQ(o.bytes, c.body.size());
                // Reading stops right at the end of the body, trailer included. One byte more
                // would be missing from the start of the next request on the connection.
                if (c.next) EXPECT_EQ(s.Consumed(), c.input.size());
                ZPDisposeHandle(h);
            }
        }
    }
}

// A stream that notes how many bytes of handles are held whenever the reader takes data.
class WatchingStream : public CHTTPMemStream {
  public:
    using CHTTPMemStream::CHTTPMemStream;
    ZPErr Rcv(void* buffer, size_t* length) override {
        // The sample is taken before the data is received, when the reader has already made room
        // for it. The subtraction is unsigned, so handles that existed when the stream was made
        // must stay alive during the read.
        most = std::max(most, ZPGetHandleStats().dataBytes - before);
        return CHTTPMemStream::Rcv(buffer, length);
    }
    // Taken when the stream is constructed, so handles left from elsewhere do not count as the
    // reader's.
    uint64_t before = ZPGetHandleStats().dataBytes;
    uint64_t most = 0;
};

// Both rows announce 100 MiB, the chunk as hexadecimal 6400000, but send 3000 bytes and end.
// Memory has to follow what arrives, or a few bytes from a client could claim the whole announced
// size.
TEST(HTTPBodyReader, AnAnnouncedSizeIsNeverAllocatedAhead) {
    struct Case {
        HTTPBodyKind kind;
        uint64_t length;
        std::string input;
    } cases[] = {
        {HTTPBodyKind::length, 100 * kMiB, std::string(3000, 'a')},
        {HTTPBodyKind::chunked, 0, "6400000\r\n" + std::string(3000, 'b')},
    };
    for (const Case& c : cases) {
        WatchingStream s(c.input);
        HTTPBodyFrame f;
        f.kind = c.kind;
        f.length = c.length;
        HTTPBodyContext ctx;  // the default limit of 128 MiB lets both in
        ZPHandle h = 0;
        EXPECT_EQ(HTTPReadBody(s, f, ctx, &h, nullptr), kHTTPErrClosed);
        EXPECT_EQ(h, 0u);
        // Without this check the upper bound would also hold if nothing had been measured at all.
        EXPECT_GT(s.most, 0u);
        EXPECT_LT(s.most, kMiB) << "bytes held while 3000 had come";
    }
}

TEST(HTTPBodyReader, ABigBodyGrowsItsHandleAsItComes) {
    std::string body(kMiB + 17, 0);
    // i * 131 alone repeats every 256 bytes; adding i / 977 shifts the pattern, so a block lost,
    // doubled or misplaced while the handle grows shows up in the comparison.
    for (size_t i = 0; i < body.size(); i++) body[i] = char(i * 131 + i / 977);
    std::string chunked;
    // The body of 1048593 bytes makes 14 chunks of 70000 and a last one of 68593. The chunk ends
    // do not fall on round sizes, which the handle's growth might otherwise line up with.
    for (size_t at = 0; at < body.size(); at += 70000) {
        size_t n = std::min<size_t>(70000, body.size() - at);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", n);
        chunked += size + body.substr(at, n) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    for (bool isChunked : {false, true}) {
        CHTTPMemStream s(isChunked ? chunked : body);
        HTTPBodyFrame f;
        f.kind = isChunked ? HTTPBodyKind::chunked : HTTPBodyKind::length;
        // Set for the chunked pass too, where the chunk sizes alone decide the end.
        f.length = body.size();
        ZPHandle h = 0;
        ASSERT_EQ(HTTPReadBody(s, f, HTTPBodyContext{}, &h, nullptr), 0);
        ASSERT_EQ(ZPGetHandleSize64(h), body.size() + 1);
        // Compared inside EXPECT_TRUE so that a failure does not print two texts of a megabyte
        // each.
        EXPECT_TRUE(HandleText(h) == body + std::string(1, '\0'));
        ZPDisposeHandle(h);
    }
}

TEST(HTTPBodyReader, ASlowClientMeetsTheRequestDeadline) {
    CHTTPMemStream s("5\r\nhel");
    // Held, the stream stays open with nothing to read, so the reader has to wait. Without this
    // the end of the input would count as a close and give kHTTPErrClosed instead.
    s.Hold(true);  // the rest never comes
    HTTPBodyFrame f;
    f.kind = HTTPBodyKind::chunked;
    HTTPBodyContext ctx;
    ctx.deadline = 1;  // long past
    ZPHandle h = 0;
    HTTPBodyOutcome o;
    EXPECT_EQ(HTTPReadBody(s, f, ctx, &h, &o), kHTTPErrTimeout);
    // A timeout leaves no status to answer with, and the three body bytes already received are
    // given up with the handle.
    EXPECT_EQ(o.answer, 0);
    EXPECT_EQ(h, 0u);
}

// A stream that reports data while any byte it holds is unread, also bytes the reader has looked
// at and found short of a line, as a connection's command stream does; the client's next bytes
// (a drip step) come in only when the reader pauses, as on the task kernel, where nothing reaches
// the socket's reader while its task keeps the processor. A reader that asks for events more
// than kMostLooks times between two pauses would never give up the processor: it is cut off.
class HeldBytesStream : public CHTTPMemStream {
  public:
    static constexpr int kMostLooks = 1000;
    using CHTTPMemStream::CHTTPMemStream;
    int Event() override {
        // Reporting 2, the closed state, makes a spinning reader fail with an error, so the test
        // ends instead of hanging.
        if (++looks > kMostLooks) return 2;
        const int e = CHTTPMemStream::Event();
        // Turns "nothing new" into "data" while visible bytes are unread. With "1a;" in view and
        // no line end, Event keeps saying 1, and a reader that trusts it alone would ask again
        // without ever pausing.
        return e == 0 && Consumed() < Visible() ? 1 : e;
    }
    void Pause(uint32_t millis) override {
        // Keeps the longest run of looks before starting a new count, then lets the base class
        // bring in the next bytes.
        mostLooks = std::max(mostLooks, looks);
        looks = 0;
        CHTTPMemStream::Pause(millis);
    }
    int looks = 0, mostLooks = 0;
};

TEST(HTTPBodyReader, ALineStillComingIsWaitedFor) {
    // Each chunked line cut at every byte: a size line, a chunk's end, the last chunk, a trailer.
    const std::string input = "1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Sum: 26\r\n\r\n";
    for (size_t step : {size_t(1), size_t(2), size_t(5)}) {
        SCOPED_TRACE("step " + std::to_string(step));
        HeldBytesStream s(input + "NEXT");
        s.Drip(step);
        HTTPBodyFrame f;
        f.kind = HTTPBodyKind::chunked;
        ZPHandle h = 0;
        HTTPBodyOutcome o;
        ASSERT_EQ(HTTPReadBody(s, f, HTTPBodyContext{}, &h, &o), 0) << "looks without a pause: " << s.looks;
        EXPECT_EQ(HandleText(h), std::string("abcdefghijklmnopqrstuvwxyz") + '\0');
        // The body is hexadecimal 1a, 26 letters; the trailer line and the empty line after it are
        // consumed as well, and "NEXT" is left.
        EXPECT_EQ(s.Consumed(), input.size());
        // The looks since the last pause are not yet in mostLooks, so the larger of the two is
        // tested. A handful of looks between pauses is accepted, a busy loop is not.
        EXPECT_LE(std::max(s.mostLooks, s.looks), 8);
        ZPDisposeHandle(h);
    }
}

// The streamed reader takes bodies by the same rules as the one that keeps them: the same bytes
// in pieces of at most kHTTPBodyPieceMax, the same refusals, nothing past the body read; a taker
// that refuses a piece ends the read with its code.
namespace {
class Collect : public HTTPBodyTaker {
  public:
    // A piece must hold at least one byte and at most kHTTPBodyPieceMax. The fault is noted in a
    // flag rather than returned, so the read goes on and its result can still be compared.
    ZPErr Take(const char* bytes, size_t length) override {
        if (length == 0 || length > kHTTPBodyPieceMax) bad = true;
        got.append(bytes, length);
        // The count goes up before the comparison, so refuseAt 2 refuses the second piece, whose
        // bytes have already been added. The default of -1 matches no count and refuses nothing.
        return ++pieces == refuseAt ? ZPErr(7777) : 0;
    }
    std::string got;
    int pieces = 0, refuseAt = -1;
    bool bad = false;
};
}  // namespace

TEST(HTTPBodyReader, StreamedAsTheKeptOne) {
    // Three full pieces and 5 bytes over, so the body cannot reach the taker in fewer than four
    // pieces.
    std::string big(3 * kHTTPBodyPieceMax + 5, 'q');
    const struct {
        HTTPBodyKind kind;
        uint64_t length;
        std::string input;
    } cases[] = {
        {HTTPBodyKind::length, 11, "hello world"},
        {HTTPBodyKind::length, big.size(), big},
        {HTTPBodyKind::chunked, 0, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
        {HTTPBodyKind::chunked, 0, "10000000000000000\r\nabc\r\n0\r\n\r\n"},
        {HTTPBodyKind::chunked, 0, "5\r\nhelloXX\r\n0\r\n\r\n"},
        {HTTPBodyKind::length, 20, "only ten b"},
        {HTTPBodyKind::length, 1500, std::string(1500, 'x')},
    };
    for (const auto& c : cases) {
        for (size_t step : {size_t(0), size_t(3)}) {
            SCOPED_TRACE(c.input.substr(0, 30) + " step " + std::to_string(step));
            HTTPBodyFrame f;
            f.kind = c.kind;
            f.length = c.length;
            HTTPBodyContext ctx;
            // High enough for the large body to pass; the row of 1500 bytes gets a limit of 1000
            // below, so that a 413 refusal is compared too.
            ctx.limit = big.size() + 1;
            if (c.input.size() == 1500) ctx.limit = 1000;
            // Two streams with the same bytes, since a read uses its stream up. The short row
            // still ends early: its 10 bytes and "NEXT" make 14 of the 20 announced.
            CHTTPMemStream kept(c.input + "NEXT"), streamed(c.input + "NEXT");
            if (step) {
                kept.Drip(step);
                streamed.Drip(step);
            }
            ZPHandle h = 0;
            HTTPBodyOutcome ok, os;
            ZPErr rk = HTTPReadBody(kept, f, ctx, &h, &ok);
            Collect taker;
            ZPErr rs = HTTPStreamBody(streamed, f, ctx, taker, &os);
            EXPECT_EQ(rs, rk);
            EXPECT_EQ(os.answer, ok.answer);
            EXPECT_FALSE(taker.bad);
            // Compared for failed reads as well: both readers must stop at the same byte, not just
            // give the same code.
            EXPECT_EQ(streamed.Consumed(), kept.Consumed());
            if (rk == 0) {
                EXPECT_TRUE(HandleText(h) == taker.got + std::string(1, '\0'));
                ZPDisposeHandle(h);
            }
        }
    }
    CHTTPMemStream s(big);
    HTTPBodyFrame f;
    f.kind = HTTPBodyKind::length;
    f.length = big.size();
    Collect taker;
    taker.refuseAt = 2;
    // The taker's own code comes back unchanged. The outcome pointer may be null here.
    EXPECT_EQ(HTTPStreamBody(s, f, HTTPBodyContext{}, taker, nullptr), 7777);
    EXPECT_EQ(taker.pieces, 2);
    // The refusal stops the read at once: no third piece is offered, and the rest of the body
    // stays unread in the stream.
    EXPECT_LT(s.Consumed(), big.size());
}
