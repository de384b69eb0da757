// The XMPP server's answers in one table: the SASL outcomes, the TLS step's go-ahead and the end
// of the stream as fixed texts, the stanza errors by their condition, and the login table that
// turns a refused login's status code into its SASL answer (as every protocol's error table does).
// A session picks its answers here by name; the texts stay byte for byte as clients know them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "svc/error_table.h"

enum class XMPPReply : uint8_t {
    kSASLSuccess,             // a SASL login went through
    kSASLInvalidMechanism,    // a mechanism other than PLAIN, or none
    kSASLAborted,             // a second login on a stream that is logged in
    kSASLEncryptionRequired,  // a login in clear where the site wants STARTTLS first
    kTLSProceed,              // STARTTLS: the handshake follows
    kStreamEnd,
};
std::string_view XMPPReplyText(XMPPReply reply);

// A stanza error: the error's type and its condition (RFC 6120 8.3).
enum class XMPPStanzaError : uint8_t {
    kBadRequest,
    kNotAuthorized,
    kForbidden,
    kNotAllowed,
    kNotAcceptable,
    kItemNotFound,
    kServiceUnavailable,
    kInternalServerError,
};
struct XMPPStanzaErrorRow {
    XMPPStanzaError error;
    const char* type;       // "modify", "auth", "cancel", "wait"
    const char* condition;  // the element in the stanzas' namespace
};
const XMPPStanzaErrorRow& XMPPStanzaErrorOf(XMPPStanzaError error);

// A refused login's answer by its status code: the SASL failure the client gets (the code itself
// goes to the log). Every refusal reads the same to the client, so that it cannot tell an unknown
// user from a wrong password.
std::span<const ErrorReply> XMPPLoginErrors();
