// The body of a request: how its head says it is framed, and the reader that takes it off the
// stream by its length or in chunks. Framing that two readers could take two ways is refused:
// "Content-Length" beside "Transfer-Encoding", lengths that are not one decimal number, codings
// other than one "chunked". The reader grows its handle as data comes, never to an announced
// size, and refuses a body over the limit before reading past it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_mem.h"
#include "zp/zp_types.h"

class CHTTPHeaderBag;
class CHTTPStream;

enum : ZPErr {
    kHTTPErrBadBody = 1004,  // the body's framing was refused (answered 400, 413 or 501)
};

enum class HTTPBodyKind { none, length, chunked };

struct HTTPBodyFrame {
    HTTPBodyKind kind = HTTPBodyKind::none;
    uint64_t length = 0;  // of a body framed by its length (UINT64_MAX when it overflows)
};

// The framing of a request with these headers: 0, or the status to refuse it with (400 or 501)
// and *why a short reason.
int HTTPBodyFrameOf(const CHTTPHeaderBag& headers, HTTPBodyFrame* frame, const char** why);

// What the reader needs of its session besides the stream.
struct HTTPBodyContext {
    uint64_t limit = 128u << 20;  // the most body bytes
    int64_t deadline = 0;         // ZPMicroseconds() after which the client is too slow; 0 none
    uint32_t maxTrailerBytes = 65536;
    bool logBody = true;          // the body may appear in the log's hex dump
};

// How a read ended beyond its status: the status to answer with (0: none, the client is gone)
// and why, and the bytes of body read.
struct HTTPBodyOutcome {
    int answer = 0;
    const char* why = "";
    uint64_t bytes = 0;
};

// Reads a body framed as frame from the stream into *handle (created here; its content is the
// body and one NUL byte), or reads and drops it when handle is null. 0, kHTTPErrBadBody with
// outcome->answer 400 or 413, 1002 (memory, answer 500), or kHTTPErrClosed or kHTTPErrTimeout
// (no answer). On failure the handle is disposed.
ZPErr HTTPReadBody(CHTTPStream& stream, const HTTPBodyFrame& frame, const HTTPBodyContext& context, ZPHandle* handle,
                   HTTPBodyOutcome* outcome);

// The most bytes of one piece that a streamed body hands on.
constexpr size_t kHTTPBodyPieceMax = 16385;

// What a streamed body goes to, piece by piece as it comes: non-zero from Take ends the read with
// that code (nothing more is read).
class HTTPBodyTaker {
  public:
    virtual ~HTTPBodyTaker() = default;
    virtual ZPErr Take(const char* bytes, size_t length) = 0;
};

// Reads a body framed as frame as HTTPReadBody does, by the same rules, and hands each piece to
// taker as it arrives instead of keeping it: nothing of the body is held beyond one piece. The
// same codes as HTTPReadBody, or the taker's.
ZPErr HTTPStreamBody(CHTTPStream& stream, const HTTPBodyFrame& frame, const HTTPBodyContext& context,
                     HTTPBodyTaker& taker, HTTPBodyOutcome* outcome);
