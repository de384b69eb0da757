// The STARTTLS step every protocol session takes (STARTTLS, STLS, AUTH TLS, an HTTP upgrade): the
// replies queued so far leave first, what the client sent in clear behind the command is dropped
// (nothing read before the handshake may be taken as a command of the protected session), then
// the answer that tells the client to begin goes out and the transport changes
// (CTCPConn::AcceptTLS). Where the session asks for it, the handshake runs within the step. A
// failure is answered from the protocol's own TLS replies (an error table, rows by the codes
// below), through the session's reply function where it gives one.
#pragma once
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "svc/error_table.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_types.h"

class CCmdStrm;
class CSerTCP;

// The codes a protocol's TLS replies answer, besides the connection's kTCPErrMemory and
// kTCPErrTLSContext (no context for the certificate: nothing was sent, the session goes on in
// clear) and kTCPErrTLS (the handshake could not be prepared after the answer had left):
// the handshake ran within the step and failed; the plain transport is back.
constexpr ZPErr kSessionTLSHandshakeFailed = 7107;

// How long the replies queued before the answer may take to leave, and how long a client may
// take to send its first handshake byte after the answer.
constexpr uint32_t kSessionTLSDrainLimitMs = 30000;
constexpr uint32_t kSessionTLSClientLimitMs = 30000;

struct SessionTLSStep {
    const char* certificate = nullptr;  // the certificate item
    const bool* disable = nullptr;      // the five protocol switches of the TLS side (null: SSL 2 off only)
    std::string_view answer;            // the reply that precedes the handshake
    CSerTCP** plain = nullptr;          // receives the plain transport (null: it is deleted)
    // The protocol's replies to the failures, by the codes above, their texts without conversions
    // (empty, or a row without text: nothing is answered).
    std::span<const ErrorReply> replies;
    // Sends a row of replies in the session's own way (null: its text goes on the stream as a line).
    std::function<void(const ErrorReply&)> reply;
    // The step's log lines, in the session's log (null: none): "Starting TLS negotiation" (5),
    // the bytes dropped (2), "Unable to initialize SSL context" and "SSL PreAccept failed" (0).
    std::function<void(int level, const char* line)> log;
    // Run the handshake now, so that a failed one is answered in clear on the plain transport
    // (to a client that sent something else than a handshake) or ends the session (a client
    // that began a handshake reads no clear text after it). Off: it runs on the next read.
    bool handshake = false;
};

enum class SessionTLSResult {
    kStarted,          // the transport is TLS now (and, with step.handshake, established)
    kClosed,           // the connection went before the answer left
    kNoContext,        // no TLS context for the certificate (or no memory for it): nothing was sent
    kFailed,           // the handshake could not be prepared
    kHandshakeFailed,  // step.handshake: the handshake failed; the transport is plain again
};

struct SessionTLSOutcome {
    SessionTLSResult result = SessionTLSResult::kFailed;
    ZPErr code = 0;        // AcceptTLS's code, or kSessionTLSHandshakeFailed
    size_t discarded = 0;  // bytes the client sent in clear that were dropped
    // kHandshakeFailed: the client had begun a TLS handshake, so no reply was sent and the session
    // must end (the stream is closed).
    bool clientHandshook = false;
};

// The step on conn with its command stream (null: nothing is queued or read ahead, as for a
// session that reads the connection itself).
SessionTLSOutcome SessionStartTLS(CTCPConn* conn, CCmdStrm* stream, const SessionTLSStep& step);
// Only the first half: the replies leave (until the connection has taken them, the stream closes
// or kSessionTLSDrainLimitMs pass, asleep between the connection's events) while the input is
// dropped as it comes; the bytes dropped.
size_t SessionDrainForTLS(CTCPConn* conn, CCmdStrm* stream);
// Drops the input the stream holds or the connection has ready; the bytes dropped.
size_t SessionDiscardInput(CCmdStrm* stream);
// Whether the first byte the client sends on conn (within limitMs) opens a TLS handshake record;
// the byte stays for the reader.
bool SessionClientOpensHandshake(CTCPConn* conn, uint32_t limitMs = kSessionTLSClientLimitMs);
