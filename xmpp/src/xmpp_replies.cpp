// The XMPP server's answers (xmpp_replies.h).
#include "xmpp/xmpp_replies.h"

namespace {

// Holds the fixed XML texts the XMPP server answers with and hands them out by enum value. The two
// enum tables are read by plain indexing, so a row's position must equal its enum's number;
// InOrder checks that at compile time. Callers get views and references into constant tables,
// which stay valid for the whole run.
struct ReplyRow {
    XMPPReply reply;
    std::string_view text;
};

constexpr ReplyRow kReplies[] = {
    {XMPPReply::kSASLSuccess, "<success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>"},
    {XMPPReply::kSASLInvalidMechanism,
     "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><invalid-mechanism/></failure>"},
    {XMPPReply::kSASLAborted, "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><aborted/></failure>"},
    {XMPPReply::kSASLEncryptionRequired,
     "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><encryption-required/></failure>"},
    {XMPPReply::kTLSProceed, "<proceed xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>"},
    {XMPPReply::kStreamEnd, "</stream:stream>"},
};

constexpr XMPPStanzaErrorRow kStanzaErrors[] = {
    {XMPPStanzaError::kBadRequest, "modify", "bad-request"},
    {XMPPStanzaError::kNotAuthorized, "auth", "not-authorized"},
    {XMPPStanzaError::kForbidden, "auth", "forbidden"},
    {XMPPStanzaError::kNotAllowed, "cancel", "not-allowed"},
    {XMPPStanzaError::kNotAcceptable, "modify", "not-acceptable"},
    {XMPPStanzaError::kItemNotFound, "cancel", "item-not-found"},
    {XMPPStanzaError::kServiceUnavailable, "cancel", "service-unavailable"},
    {XMPPStanzaError::kInternalServerError, "wait", "internal-server-error"},
};

// Handed out whole as a span and not indexed by an enum, so InOrder does not cover it.
constexpr ErrorReply kLoginErrors[] = {
    {kAnyError, 0, "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><invalid-authzid/></failure>"},
};

// Each table has a row for every name, in the order of its enum.
constexpr bool InOrder() {
    for (size_t i = 0; i < std::size(kReplies); i++)
        if (size_t(kReplies[i].reply) != i) return false;
    for (size_t i = 0; i < std::size(kStanzaErrors); i++)
        if (size_t(kStanzaErrors[i].error) != i) return false;
    // Comparing sizes catches a missing last row, which the loops can't see: kReplies has six
    // rows, so kStreamEnd must be number 5. Both names stand for the end of their enum; a name
    // added behind them has to take their place here.
    return std::size(kReplies) == size_t(XMPPReply::kStreamEnd) + 1 &&
           std::size(kStanzaErrors) == size_t(XMPPStanzaError::kInternalServerError) + 1;
}
static_assert(InOrder(), "a reply table lacks a row or holds one out of order");

}  // namespace

// There is no range check, so the argument must be a named value of the enum.
std::string_view XMPPReplyText(XMPPReply reply) { return kReplies[size_t(reply)].text; }

const XMPPStanzaErrorRow& XMPPStanzaErrorOf(XMPPStanzaError error) { return kStanzaErrors[size_t(error)]; }

std::span<const ErrorReply> XMPPLoginErrors() { return kLoginErrors; }
