// The SASL mechanisms the protocol sessions carry out (PLAIN, LOGIN, CRAM-MD5), found by their
// whole name in one table, and the pieces every session shares: the CRAM-MD5 challenge (one
// form, with bits from the secure random source) and the decoders of the clients' responses.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

enum class SASLMechanism { kNone, kPlain, kLogin, kCramMD5 };

// The mechanism of the name: the whole name, without regard to case (a session may offer fewer);
// kNone for any other name, a longer or a shorter one too ("PLAINX", "PLAI").
SASLMechanism FindSASLMechanism(std::string_view name);
const char* SASLMechanismName(SASLMechanism mechanism);

// A CRAM-MD5 challenge, "<YYYYMMDDhhmmss.NONCE@host>" in local time, its nonce 64 bits of the
// secure random source in hex, so that no recorded answer is of use again (RFC 2195).
std::string SASLCramMD5Challenge(std::string_view host, std::time_t now);

// A PLAIN response (RFC 4616): base64 of authzid NUL authcid NUL password, the decoded text at
// most `most` bytes (a longer one is refused whole, never cut). The text is UTF-8 as the client
// sent it and goes on unconverted: no character set is applied to the names or the password.
struct SASLPlainResponse {
    std::string authzid, user, password;
    ~SASLPlainResponse();  // wipes the password
};
// How a response's base64 is read: whole (any character outside the alphabet, or padding that is
// not at the end, refuses it), or with every character outside the alphabet passed over (the
// text of an XML element, which clients may wrap and indent).
enum class SASLBase64 { kStrict, kSkipOthers };
enum class SASLPlainResult {
    kDecoded,    // three parts (any of them may be empty)
    kTooLong,    // the decoded text is longer than `most`
    kMissing,    // fewer than three parts: no password part, or no NUL at all
    kMalformed,  // not base64, or more than three parts (a NUL in the password)
};
SASLPlainResult SASLDecodePlain(std::string_view base64, size_t most, SASLPlainResponse* out,
                                SASLBase64 form = SASLBase64::kStrict);

// A LOGIN step's line (the user name, then the password): base64 of the text, at most `most`
// bytes decoded. False when the line is not base64, the text is longer or holds a NUL.
bool SASLDecodeLogin(std::string_view base64, size_t most, std::string* out);

// A CRAM-MD5 response: base64 of the user name, a space and the digest (the last space parts
// them). False when the text is not base64, is longer than `most` bytes, holds a NUL, or the
// name or the digest is empty.
bool SASLDecodeCramMD5(std::string_view base64, std::string* user, std::string* digest, size_t most = 8000);

// Base64 text of the bytes, as a challenge is sent; and its decoding (false: not all of it base64).
// A text that would decode to more than `most` bytes is refused before it is decoded.
std::string SASLEncode(std::string_view bytes);
bool SASLDecode(std::string_view base64, std::string* out, size_t most = SIZE_MAX);
