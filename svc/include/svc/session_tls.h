// The STARTTLS step every protocol session takes (STARTTLS, STLS, AUTH TLS, an HTTP upgrade): the
// replies queued so far leave first, what the client sent in clear behind the command is dropped
// (nothing read before the handshake may be taken as a command of the protected session), then
// the answer that tells the client to begin goes out and the transport changes
// (CTCPConn::AcceptTLS). The session answers the failure in its own words (SessionTLSStep's
// error lines, or its own reply on the result).
#pragma once
#include <cstddef>
#include <string_view>

#include "zp/zp_types.h"

class CCmdStrm;
class CSerTCP;
class CTCPConn;

struct SessionTLSStep {
    const char* certificate = nullptr;  // the certificate item
    const bool* disable = nullptr;      // the five protocol switches of the TLS side (null: SSL 2 off only)
    std::string_view answer;            // the reply that precedes the handshake
    CSerTCP** plain = nullptr;          // receives the plain transport (null: it is deleted)
    // Sent on the stream when the TLS layer has no context for the certificate, and when the
    // handshake could not be prepared (empty: nothing is sent).
    std::string_view noContextLine;
    std::string_view failedLine;
};

enum class SessionTLSResult {
    kStarted,    // the transport is TLS now; the handshake runs on the next read
    kClosed,     // the connection went before the answer left
    kNoContext,  // no TLS context for the certificate (or no memory for it): nothing was sent
    kFailed,     // the handshake could not be prepared
};

struct SessionTLSOutcome {
    SessionTLSResult result = SessionTLSResult::kFailed;
    ZPErr code = 0;          // AcceptTLS's code
    size_t discarded = 0;    // bytes the client sent in clear that were dropped
};

// The step on conn with its command stream (null: nothing is queued or read ahead, as for a
// session that reads the connection itself).
SessionTLSOutcome SessionStartTLS(CTCPConn* conn, CCmdStrm* stream, const SessionTLSStep& step);
// Only the first half: the replies leave (at most 3,000 rounds of 10 ms while the connection
// takes them) and the input read so far is dropped; the bytes dropped.
size_t SessionDrainForTLS(CTCPConn* conn, CCmdStrm* stream);
// Drops the input the stream holds or the connection has ready; the bytes dropped.
size_t SessionDiscardInput(CCmdStrm* stream);
