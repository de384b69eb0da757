// The readers of WWW-Authenticate and Authentication-Info values: challenges (a scheme and its
// name=value parameters, values as tokens or quoted strings, lists separated by commas) and the
// choice among them.
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "clients/http_client_auth.h"

namespace {

// strchr also finds the terminating zero of its list, so without the test of c a zero byte would
// pass as a token character.
bool TokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c && std::strchr("!#$%&'*+-.^_`|~", c));
}

bool Space(char c) { return c == ' ' || c == '\t'; }

// The lengths are compared first: a view has no terminator, and strncasecmp must not read past its
// end. Equal length also keeps "auth" from matching "auth-int".
bool Same(std::string_view a, const char* b) {
    size_t n = std::strlen(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// A param comes with its name, value and present flag, a scheme with its name only, and end leaves
// the three as they were.
enum class Item { param, scheme, end };

// The next item at i, after blanks and commas: "name=value" (value a token, or a quoted string
// with its backslash escapes; one whose closing quote is missing counts as absent), or a token
// without "=", which begins the next challenge (i is left at it).
Item Next(std::string_view s, size_t& i, std::string_view* name, std::string* value, bool* present) {
    // For Digest realm="a", Basic realm="b" the calls give the scheme Digest, the param realm, the
    // scheme Basic and the param realm, provided the caller steps over each scheme name.
    for (;;) {
        while (i < s.size() && (Space(s[i]) || s[i] == ',')) i++;
        if (i >= s.size()) return Item::end;
        size_t start = i;
        while (i < s.size() && TokenChar(s[i])) i++;
        if (i == start) {
            i++;  // a byte that begins nothing is passed over
            continue;
        }
        *name = s.substr(start, i - start);
        while (i < s.size() && Space(s[i])) i++;
        if (i >= s.size() || s[i] != '=') {
            // Set back to the start of the token, so the caller must skip it before the next call
            // or it would get the same scheme again without end.
            i = start;
            return Item::scheme;
        }
        i++;
        while (i < s.size() && Space(s[i])) i++;
        // A name with "=" and nothing after it is present with an empty value, unlike a quoted
        // string that does not close.
        value->clear();
        *present = true;
        if (i < s.size() && s[i] == '"') {
            i++;
            bool closed = false;
            while (i < s.size()) {
                char c = s[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // The quote test comes before the escape is resolved, so an escaped quote is added
                // to the value and does not end it. Commas in quotes are plain text.
                if (c == '\\' && i < s.size()) c = s[i++];
                *value += c;
            }
            if (!closed) {
                value->clear();
                *present = false;
            }
        } else {
            // A token, or token68 ("=" and "/" inside it).
            while (i < s.size() && !Space(s[i]) && s[i] != ',') *value += s[i++];
        }
        return Item::param;
    }
}

// 0 stands for a name not known here, such as SHA-256; TakeDigestParam relies on no known name
// giving 0.
uint16_t AlgorithmBits(std::string_view a) {
    if (Same(a, "SHA1-SESS")) return kAuthSHA1 | kAuthSess;
    if (Same(a, "SHA1")) return kAuthSHA1;
    if (Same(a, "MD5-SESS")) return kAuthMD5 | kAuthSess;
    if (Same(a, "MD5")) return kAuthMD5;
    return 0;
}

// "auth,auth-int" sets both bits. Unknown words are passed over, and if no bit is set
// AppendAuthorization uses the formula without qop.
uint16_t QopBits(std::string_view q) {
    uint16_t bits = 0;
    size_t i = 0;
    while (i < q.size()) {
        while (i < q.size() && (Space(q[i]) || q[i] == ',')) i++;
        size_t start = i;
        while (i < q.size() && !Space(q[i]) && q[i] != ',') i++;
        std::string_view item = q.substr(start, i - start);
        if (Same(item, "auth-int")) bits |= kAuthQopAuthInt;
        else if (Same(item, "auth")) bits |= kAuthQopAuth;
    }
    return bits;
}

// One Digest challenge's parameters, up to the next scheme.
struct DigestRead {
    std::string realm, nonce, opaque;
    uint16_t algorithm = 0;
    // named: an algorithm with a value was seen. unknown: none of those seen so far is supported.
    // tooLong: a kept field exceeded kAuthValueMax, which rules out the whole challenge.
    bool named = false, unknown = false, stale = false, tooLong = false;
    uint16_t qop = 0;
};

void TakeDigestParam(std::string_view name, const std::string& value, bool present, DigestRead* d) {
    if (!present) return;
    // An empty value leaves the field empty, so a later one can still fill it.
    auto keep = [&](std::string* field) {
        if (value.size() > kAuthValueMax) d->tooLong = true;
        else if (field->empty()) *field = value;  // the first of a repeated parameter holds
    };
    if (Same(name, "realm")) keep(&d->realm);
    else if (Same(name, "nonce")) keep(&d->nonce);
    else if (Same(name, "opaque")) keep(&d->opaque);
    else if (Same(name, "stale")) d->stale = Same(value, "true");
    else if (Same(name, "qop")) d->qop |= QopBits(value);
    else if (Same(name, "algorithm") && !value.empty()) {
        uint16_t a = AlgorithmBits(value);
        // "MD5" then "SHA1" ends as SHA1, "SHA1" then "MD5" stays SHA1, and an unknown name gives
        // way to a known one that follows.
        if (!d->named) {
            d->algorithm = a;
            d->unknown = a == 0;
            d->named = true;
        } else if (a && (((d->algorithm & kAuthMD5) && (a & kAuthSHA1)) || ((d->algorithm & kAuthSess) && !(a & kAuthSess)) ||
                         d->unknown)) {
            // A later algorithm replaces MD5 by SHA1 and a -sess variant by the plain one.
            d->algorithm = a;
            d->unknown = false;
        }
    }
}

}  // namespace

bool HTTPChooseChallenge(const char* text, int32_t basicPolicy, HTTPAuthChallenge* out) {
    *out = HTTPAuthChallenge();
    const bool basicAllowed = basicPolicy == 0 || basicPolicy == -1;
    // A refusal without the header is treated as a Basic challenge with no realm, if the policy
    // has room for Basic.
    if (!text) {
        if (!basicAllowed) return false;
        out->flags = kAuthBasic;
        return true;
    }
    std::string_view s(text);
    size_t i = 0;
    uint16_t chosen = 0;
    std::string_view name;
    std::string value;
    bool present = false;
    // The loop has no step of its own: the inner loop stops at the next scheme or at the end, and
    // that item is the one to go on with.
    for (Item it = Next(s, i, &name, &value, &present); it != Item::end;) {
        if (it == Item::param) {  // parameters without a scheme before them
            it = Next(s, i, &name, &value, &present);
            continue;
        }
        // Next overwrites name, so the scheme is copied; the view stays valid because it points
        // into text.
        std::string_view scheme = name;
        while (i < s.size() && TokenChar(s[i])) i++;
        DigestRead d;
        std::string basicRealm;
        const bool digest = Same(scheme, "Digest"), basic = Same(scheme, "Basic");
        for (it = Next(s, i, &name, &value, &present); it == Item::param; it = Next(s, i, &name, &value, &present)) {
            if (digest) TakeDigestParam(name, value, present, &d);
            if (basic && present && Same(name, "realm") && basicRealm.empty() && value.size() <= kAuthValueMax)
                basicRealm = value;
        }
        if (basic && basicAllowed && chosen == 0) {
            chosen = kAuthBasic;
            *out = HTTPAuthChallenge();
            out->flags = kAuthBasic;
            out->realm = basicRealm;
        } else if (digest && !d.nonce.empty() && !d.realm.empty() && !d.unknown && !d.tooLong) {
            // What comes here has a nonce, a realm and no unsupported algorithm. One that names
            // none is read as MD5, and algorithmNamed keeps that difference for the Authorization
            // line.
            uint16_t flags = uint16_t((d.named ? d.algorithm : uint16_t(kAuthMD5)) | d.qop);
            // The flag bits serve as the rank. Flipping the session bit sets it for a plain
            // variant and clears it for a -sess one, so with the other bits equal a plain
            // challenge replaces the earlier choice and a -sess one does not.
            if ((flags ^ kAuthSess) > (chosen & ~kAuthSess)) {
                chosen = flags;
                out->flags = flags;
                out->realm = d.realm;
                out->nonce = d.nonce;
                out->opaque = d.opaque;
                out->stale = d.stale;
                out->algorithmNamed = d.named;
            }
        }
    }
    return chosen != 0;
}

bool HTTPReadAuthenticationInfo(const char* text, HTTPAuthInfo* out) {
    *out = HTTPAuthInfo();
    if (!text) return false;
    std::string_view s(text);
    size_t i = 0;
    std::string_view name;
    std::string value;
    bool present = false;
    bool any = false;
    for (Item it = Next(s, i, &name, &value, &present); it != Item::end; it = Next(s, i, &name, &value, &present)) {
        if (it == Item::scheme) {
            // Not a parameter: passed over.
            while (i < s.size() && TokenChar(s[i])) i++;
            continue;
        }
        // Set before the present test, so a header whose only value lacks its closing quote still
        // counts as read, but sets none of the has flags.
        any = true;
        if (!present) continue;
        // The has flag, not the text, marks the first of a repeated parameter, so here an empty
        // value counts too. An overlong nonce is passed over and the current one stays in use.
        if (Same(name, "nextnonce") && !out->hasNextNonce && value.size() <= kAuthValueMax) {
            out->nextNonce = value;
            out->hasNextNonce = true;
        } else if (Same(name, "rspauth") && !out->hasRspAuth) {
            out->rspAuth = value;
            out->hasRspAuth = true;
        } else if (Same(name, "cnonce") && !out->hasCNonce) {
            out->cnonce = value;
            out->hasCNonce = true;
        } else if (Same(name, "nc") && !out->hasNC) {
            out->hasNC = true;
            uint64_t v = 0;
            // Eight hex digits are the most that fit 32 bits. A longer or malformed count leaves
            // hasNC true and ncValid false, so CheckAuthenticationInfo can refuse it.
            bool ok = !value.empty() && value.size() <= 8;
            for (char c : value) {
                // Setting bit 0x20 folds letters to lower case: "0000000A" gives 10.
                int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
                if (d < 0) ok = false;
                v = v * 16 + uint64_t(d < 0 ? 0 : d);
            }
            out->nc = ok ? uint32_t(v) : 0;
            out->ncValid = ok;
        } else if (Same(name, "qop") && !out->hasQop) {
            out->hasQop = true;
            // Kept as the server wrote it, because this text goes into the hash that is compared
            // with rspauth.
            out->qop = value;
            out->qopKnown = Same(value, "auth") || Same(value, "auth-int");
        }
    }
    return any;
}
