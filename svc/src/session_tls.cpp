// The sessions' STARTTLS step (session_tls.h).
#include "svc/session_tls.h"

#include "tcpconn/cmd_strm.h"
#include "tcpconn/tcp_conn.h"

size_t SessionDrainForTLS(CTCPConn* conn, CCmdStrm* stream) {
    if (!conn || !stream) return 0;
    for (int i = 0; i < 3000; i++) {
        size_t room = 0;
        if (stream->Status(&room) != 0 || room >= stream->GetSndBufSize()) break;
        stream->Event(1);
        conn->WaitForEvent(10);
    }
    return SessionDiscardInput(stream);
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

SessionTLSOutcome SessionStartTLS(CTCPConn* conn, CCmdStrm* stream, const SessionTLSStep& step) {
    SessionTLSOutcome out;
    if (!conn) {
        out.result = SessionTLSResult::kClosed;
        return out;
    }
    out.discarded = SessionDrainForTLS(conn, stream);
    out.code = conn->AcceptTLS(step.certificate, step.disable, step.answer, step.plain);
    switch (out.code) {
        case 0: out.result = SessionTLSResult::kStarted; return out;
        case kTCPErrClosed: out.result = SessionTLSResult::kClosed; return out;
        case kTCPErrMemory:
        case kTCPErrTLSContext: out.result = SessionTLSResult::kNoContext; break;
        default: out.result = SessionTLSResult::kFailed; break;
    }
    std::string_view line = out.result == SessionTLSResult::kNoContext ? step.noContextLine : step.failedLine;
    if (stream && !line.empty()) stream->SndLineNoVA(line.data(), line.size());
    return out;
}
