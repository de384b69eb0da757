// The sessions' STARTTLS step (session_tls.h).
#include "svc/session_tls.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "mgp/mgp_net.h"
#include "tcpconn/cmd_strm.h"
#include "zp/zp_wait.h"

namespace {

// The first byte of a TLS handshake record.
constexpr unsigned char kTLSHandshakeRecord = 0x16;
// The longest sleep between two looks (a socket event ends it sooner).
constexpr uint32_t kLookMs = 100;

void Log(const SessionTLSStep& step, int level, const char* line) {
    if (step.log) step.log(level, line);
}

// Answers a failure with the protocol's row for code.
void Answer(const SessionTLSStep& step, CCmdStrm* stream, ZPErr code) {
    if (step.replies.empty()) return;
    const ErrorReply& row = FindErrorReply(step.replies, code);
    if (!row.text) return;  // a row without words: the session answers nothing
    if (step.reply) {
        step.reply(row);
    } else if (stream) {
        const std::string_view text(row.text);
        stream->SndLineNoVA(text.data(), text.size());
    }
}

// The handshake of a transport AcceptTLS has just changed: on failure the plain transport comes
// back and what the client sent for the handshake is dropped.
void RunHandshake(CTCPConn* conn, CCmdStrm* stream, const SessionTLSStep& step, CSerTCP** plain,
                  SessionTLSOutcome* out) {
    out->clientHandshook = SessionClientOpensHandshake(conn);
    if (CSerTCP* tls = conn->Driver()) (void)tls->Idle();
    if (conn->IsTLSEstablished()) return;
    Log(step, 0, "SSL PreAccept failed");
    conn->ReturnToPlain(*plain);
    *plain = nullptr;
    out->result = SessionTLSResult::kHandshakeFailed;
    out->code = kSessionTLSHandshakeFailed;
    if (out->clientHandshook) {
        // A client that began a handshake reads no clear text after it (the handshake's alert,
        // if one was sent, is its answer): the session ends.
        if (stream) stream->Close();
        return;
    }
    out->discarded += SessionDiscardInput(stream);
    Answer(step, stream, out->code);
}

}  // namespace

size_t SessionDrainForTLS(CTCPConn* conn, CCmdStrm* stream) {
    if (!conn || !stream) return 0;
    size_t dropped = 0;
    // Each look takes in what the connection reports (a finished write, input, a close); the
    // input goes as it comes, so that a client that keeps sending cannot keep the wait awake.
    (void)ZPWaitUntil(
        [&] {
            dropped += SessionDiscardInput(stream);
            return stream->SendBytesHeld() == 0 || stream->Status(nullptr) != 0;
        },
        [&](uint32_t) { conn->WaitForEvent(kLookMs); }, ZPWaitLimit{.millis = kSessionTLSDrainLimitMs});
    return dropped + SessionDiscardInput(stream);
}

size_t SessionDiscardInput(CCmdStrm* stream) {
    if (!stream) return 0;
    size_t dropped = 0;
    for (;;) {
        char junk[4096];
        size_t n = sizeof junk;
        if (stream->Rcv(junk, &n) != 0 || n == 0) break;
        dropped += n;
    }
    return dropped;
}

bool SessionClientOpensHandshake(CTCPConn* conn, uint32_t limitMs) {
    CSerTCP* driver = conn ? conn->Driver() : nullptr;
    const ZPSocket sock = driver ? driver->GetSocket() : kInvalidSocket;
    if (sock == kInvalidSocket) return false;
    bool opens = false;
    (void)ZPWaitUntil(
        [&] {
            unsigned char first = 0;
            const ssize_t n = recv(int(sock), &first, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 1) opens = first == kTLSHandshakeRecord;
            return n == 1 || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        },
        [&](uint32_t) { TCPWaitSocket(sock, kLookMs); }, ZPWaitLimit{.millis = limitMs});
    return opens;
}

SessionTLSOutcome SessionStartTLS(CTCPConn* conn, CCmdStrm* stream, const SessionTLSStep& step) {
    SessionTLSOutcome out;
    if (!conn) {
        out.result = SessionTLSResult::kClosed;
        return out;
    }
    out.discarded = SessionDrainForTLS(conn, stream);
    if (out.discarded && step.log) {
        char line[96];
        snprintf(line, sizeof line, "Discarded %zu bytes sent before the TLS handshake", out.discarded);
        Log(step, 2, line);
    }
    Log(step, 5, "Starting TLS negotiation");
    CSerTCP* plainHere = nullptr;
    CSerTCP** plain = step.plain ? step.plain : (step.handshake ? &plainHere : nullptr);
    out.code = conn->AcceptTLS(step.certificate, step.disable, step.answer, plain);
    switch (out.code) {
        case 0: out.result = SessionTLSResult::kStarted; break;
        case kTCPErrClosed: out.result = SessionTLSResult::kClosed; return out;
        case kTCPErrMemory:
        case kTCPErrTLSContext:
            out.result = SessionTLSResult::kNoContext;
            Log(step, 0, "Unable to initialize SSL context");
            Answer(step, stream, out.code);
            return out;
        default:
            out.result = SessionTLSResult::kFailed;
            Log(step, 0, "SSL PreAccept failed");
            Answer(step, stream, out.code);
            return out;
    }
    if (step.handshake) RunHandshake(conn, stream, step, plain, &out);
    delete plainHere;
    return out;
}
