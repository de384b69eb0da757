// The sessions' SASL mechanisms (sasl.h).
#include "svc/sasl.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cstdio>

#include "doc/docbuf.h"
#include "zp/zp_numtext.h"
#include "zp/zp_random.h"

namespace {

// Names the SASL mechanisms, makes CRAM-MD5 challenges and takes apart the clients' base64
// responses. SASLDecode is the strict base64 step under the LOGIN and CRAM-MD5 decoders and the
// strict form of PLAIN; the lenient form of PLAIN filters the text and decodes it itself. Size
// limits apply to the decoded bytes and are worked out from the text's length before it is
// decoded. The decoders only split a response into its parts; checking the credentials is left to
// the caller.
struct Row {
    const char* name;
    SASLMechanism mechanism;
};
constexpr Row kMechanisms[] = {
    {"PLAIN", SASLMechanism::kPlain},
    {"LOGIN", SASLMechanism::kLogin},
    {"CRAM-MD5", SASLMechanism::kCramMD5},
};

// The bytes a base64 text decodes to (its length counted, its characters not checked).
size_t DecodedSize(std::string_view base64) {
    size_t pad = 0;
    while (pad < 2 && pad < base64.size() && base64[base64.size() - 1 - pad] == '=') pad++;
    // An incomplete last group adds nothing. "QUI=" counts as 3 - 1 = 2 bytes, while a lone "="
    // has more padding than bytes and must give 0 rather than wrap below zero.
    const size_t whole = base64.size() / 4 * 3;
    return whole >= pad ? whole - pad : 0;
}

// Wipes a decoded response, whatever way its decoder leaves.
struct Wiped {
    std::string text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

// The lengths are compared first, so "PLA" does not match PLAIN and strncasecmp stays within a
// name that need not end in a zero byte. Case does not matter; an unknown name gives kNone.
SASLMechanism FindSASLMechanism(std::string_view name) {
    for (const Row& r : kMechanisms)
        if (name.size() == std::char_traits<char>::length(r.name) && strncasecmp(name.data(), r.name, name.size()) == 0)
            return r.mechanism;
    return SASLMechanism::kNone;
}

// A mechanism without a row, such as kNone, gives an empty text, never null.
const char* SASLMechanismName(SASLMechanism mechanism) {
    for (const Row& r : kMechanisms)
        if (r.mechanism == mechanism) return r.name;
    return "";
}

// Builds <local time, 16 hex digits of nonce@host>. The nonce makes two challenges of the same
// second differ.
std::string SASLCramMD5Challenge(std::string_view host, std::time_t now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    uint8_t nonce[8] = {0};
    if (!ZPRandomSecureBytes(nonce, sizeof nonce)) {
        // Without the secure source a challenge would repeat: the counter's bits at least differ.
        static uint64_t fallback = 0;
        uint64_t n = ++fallback ^ uint64_t(now);
        for (size_t i = 0; i < sizeof nonce; i++) nonce[i] = uint8_t(n >> (8 * i));
    }
    char text[300];
    int n = std::snprintf(text, sizeof text, "<%04d%02d%02d%02d%02d%02d.", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    for (uint8_t b : nonce) n += std::snprintf(text + n, sizeof text - size_t(n), "%02x", b);
    // With the host cut to 200 characters the text takes about 234 of the 300 bytes, so n stays
    // inside the buffer.
    std::snprintf(text + n, sizeof text - size_t(n), "@%.*s>", int(host.size() > 200 ? 200 : host.size()), host.data());
    return text;
}

// Five bytes need (5 + 2) / 3 * 4 = 8 characters; the string starts one longer and is cut to the
// count the encoder returns.
std::string SASLEncode(std::string_view bytes) {
    std::string out(((bytes.size() + 2) / 3) * 4 + 1, '\0');
    uint64_t n = Base64Encode(bytes.data(), bytes.size(), out.data(), out.size());
    out.resize(size_t(n));
    return out;
}

bool SASLDecode(std::string_view base64, std::string* out, size_t most) {
    // Padding only at the end, and nothing outside the alphabet: a response is base64 or refused.
    size_t end = base64.size();
    while (end > 0 && base64[end - 1] == '=') end--;
    if (base64.size() - end > 2 || base64.size() % 4 != 0) return false;
    // Checked before the buffer is allocated, so an oversized response costs no memory. On any
    // refusal out is left untouched.
    if (DecodedSize(base64) > most) return false;
    for (size_t i = 0; i < end; i++)
        if (!IsBase64Char(base64[i])) return false;
    out->assign(base64.size() / 4 * 3 + 3, '\0');
    size_t n = ZPBase64Decode(base64.data(), base64.size(), reinterpret_cast<uint8_t*>(out->data()), out->size());
    out->resize(n);
    return true;
}

SASLPlainResponse::~SASLPlainResponse() { OPENSSL_cleanse(password.data(), password.size()); }

// Splits authzid, user and password at two zero bytes. For an empty authzid, "bob" and "pw" the
// zeros are at 0 and 4, so user is 3 bytes from 1 and password starts at 5. Fewer than two zeros
// give kMissing, a third gives kMalformed, and out is written only on kDecoded.
SASLPlainResult SASLDecodePlain(std::string_view base64, size_t most, SASLPlainResponse* out, SASLBase64 form) {
    Wiped kept, decoded;
    if (form == SASLBase64::kSkipOthers) {
        // Only the alphabet and the padding count; a group left incomplete at the end is dropped.
        for (char c : base64)
            if (IsBase64Char(c) || c == '=') kept.text += c;
        // The view now points into kept, which must stay unchanged until decoding is done. The
        // limit below therefore counts only the characters that matter.
        base64 = kept.text;
    }
    if (DecodedSize(base64) > most) return SASLPlainResult::kTooLong;
    if (form == SASLBase64::kSkipOthers) {
        decoded.text.assign(base64.size() / 4 * 3 + 3, '\0');
        decoded.text.resize(ZPBase64Decode(base64.data(), base64.size(), reinterpret_cast<uint8_t*>(decoded.text.data()),
                                           decoded.text.size()));
    } else if (!SASLDecode(base64, &decoded.text)) {
        return SASLPlainResult::kMalformed;
    }
    const std::string& text = decoded.text;
    const size_t first = text.find('\0');
    const size_t second = first == std::string::npos ? std::string::npos : text.find('\0', first + 1);
    if (second == std::string::npos) return SASLPlainResult::kMissing;
    if (text.find('\0', second + 1) != std::string::npos) return SASLPlainResult::kMalformed;
    out->authzid = text.substr(0, first);
    out->user = text.substr(first + 1, second - first - 1);
    out->password = text.substr(second + 1);
    return SASLPlainResult::kDecoded;
}

// Decodes one LOGIN answer, a user name or a password. A zero byte inside is refused, as it would
// cut the value short wherever it is used as a C string.
bool SASLDecodeLogin(std::string_view base64, size_t most, std::string* out) {
    Wiped decoded;
    if (!SASLDecode(base64, &decoded.text, most) || decoded.text.find('\0') != std::string::npos) return false;
    *out = decoded.text;
    return true;
}

bool SASLDecodeCramMD5(std::string_view base64, std::string* user, std::string* digest, size_t most) {
    std::string text;
    if (!SASLDecode(base64, &text, most) || text.find('\0') != std::string::npos) return false;
    // The last blank separates the digest, so a user name may contain blanks: "john doe 1a2b"
    // gives "john doe" and "1a2b". An empty user or digest is refused.
    const size_t blank = text.rfind(' ');
    if (blank == std::string::npos || blank == 0 || blank + 1 == text.size()) return false;
    *user = text.substr(0, blank);
    *digest = text.substr(blank + 1);
    return true;
}
