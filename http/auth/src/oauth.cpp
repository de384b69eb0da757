// OAuth 1.0: request tokens, request parameters and signature checks.
#include "http/auth/oauth.h"

#include <openssl/crypto.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "charset/digest.h"
#include "zp/zp_numtext.h"
#include "zp/zp_random.h"
#include "zp/zp_texthash.h"

// Cuts the site name to kSiteMax characters before the lookup, so a longer name finds the client
// stored under its first kSiteMax characters. A null argument gives nullptr, the same answer as an
// unknown client. The result points to a client that belongs to the table, so it must not be used
// after the table is replaced.
const tOAuthClient* FindOAuthClient(const COAuthClients* table, const char* site, const char* consumerKey) {
    if (!table || !site || !consumerKey) return nullptr;
    return table->Find(std::string(site).substr(0, COAuthClients::kSiteMax).c_str(), consumerKey);
}

// ---- request tokens ----

namespace {

// Session lifetimes count on the monotonic clock, so setting the system time neither expires
// tokens nor prolongs them.
int64_t OAMonotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec);
}

// Replay checks need wall time, because they compare the clock with timestamps that clients send.
int64_t OAWallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec);
}

std::string OAUpper(const char* text) {
    std::string s(text);
    for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The initializer of fLastSweep calls fClock, so fClock has to stay declared before it in the
// class. Starting at the current time puts the first periodic sweep one kSweepInterval away.
COAuthSessionMap::COAuthSessionMap(int64_t (*clock)(), size_t perConsumerCap)
    : fClock(clock ? clock : OAMonotonicSeconds), fCap(perConsumerCap), fLastSweep(fClock()) {}

COAuthSessionMap::~COAuthSessionMap() {
    for (auto& e : fEntries) OPENSSL_cleanse(e.second.tokenSecret.data(), e.second.tokenSecret.size());
}

int64_t COAuthSessionMap::Now() const { return fClock(); }

void COAuthSessionMap::MaybeSweep(int64_t now) {
    if (now - fLastSweep >= kSweepInterval) Sweep();
}

// Every removal goes through here, which keeps fPerConsumer equal to the number of entries each
// consumer holds. A count that reaches zero is dropped, so the map keeps no idle consumers. The
// consumer key and the secret are read through the iterator, so fEntries.erase has to come last.
void COAuthSessionMap::Erase(std::unordered_map<std::string, tOAuthSession>::iterator it) {
    auto c = fPerConsumer.find(it->second.consumerKey);
    if (c != fPerConsumer.end() && --c->second == 0) fPerConsumer.erase(c);
    OPENSSL_cleanse(it->second.tokenSecret.data(), it->second.tokenSecret.size());
    fEntries.erase(it);
}

size_t COAuthSessionMap::Sweep() {
    int64_t now = Now();
    fLastSweep = now;
    size_t dropped = 0;
    for (auto it = fEntries.begin(); it != fEntries.end();) {
        // Erase invalidates only the iterator it is given, so the successor has to be taken first.
        auto next = std::next(it);
        // A token is still valid in the second equal to its expiry and goes in the next one. Find
        // uses the same comparison, and the two must agree.
        if (it->second.expiry < now) {
            Erase(it);
            dropped++;
        }
        it = next;
    }
    return dropped;
}

size_t COAuthSessionMap::CountFor(const char* consumerKey) const {
    auto c = consumerKey ? fPerConsumer.find(consumerKey) : fPerConsumer.end();
    return c == fPerConsumer.end() ? 0 : c->second;
}

// Returns nullptr for an empty or overlong key, an empty host, a consumer at its cap or a failed
// random source; nothing is stored in these cases. The result points into fEntries: it survives
// rehashing, but not the removal of the entry, which a later Create or Find can cause by sweeping.
// Callers should copy what they need beyond that.
const tOAuthSession* COAuthSessionMap::Create(const char* consumerKey, const char* host, const char* callback) {
    if (!consumerKey || !*consumerKey || !host || !*host || strlen(consumerKey) > kKeyMax) return nullptr;
    int64_t now = Now();
    MaybeSweep(now);
    if (CountFor(consumerKey) >= fCap) {
        // Expired tokens of this consumer may still be waiting for the sweep.
        Sweep();
        if (CountFor(consumerKey) >= fCap) return nullptr;
    }
    tOAuthSession s;
    s.consumerKey = consumerKey;
    if (callback) s.callback = callback;
    s.expiry = now + kLifetime;
    // 20 random bytes become 40 lower-case hexadecimal digits. Both stack buffers are wiped once
    // the text is in the session.
    uint8_t secret[20];
    if (!ZPRandomSecureBytes(secret, sizeof secret)) return nullptr;
    char hex[41] = {};
    HexEncodeLower(hex, secret, sizeof secret);
    OPENSSL_cleanse(secret, sizeof secret);
    s.tokenSecret.assign(hex, 40);
    OPENSSL_cleanse(hex, sizeof hex);
    char token[64];
    // The token is two 8-digit hashes, of host and consumer key, and 16 random digits: 34
    // characters with the two dashes. The loop draws again if the token exists already, since
    // emplace would otherwise leave the old entry in place. The digits are upper case because Find
    // and Remove convert their argument to upper case before looking it up.
    do {
        snprintf(token, sizeof token, "%08X-%08X-%016llX", unsigned(HashStr(host)), unsigned(HashStr(consumerKey)),
                 static_cast<unsigned long long>(ZPRandomSecure64()));
    } while (fEntries.count(token));
    s.token = token;
    auto placed = fEntries.emplace(s.token, std::move(s));
    // Uses the caller's consumerKey because s has been moved from by now.
    fPerConsumer[consumerKey]++;
    return &placed.first->second;
}

// Matches tokens in either case, cut to kKeyMax characters. An expired entry that the periodic
// sweep has not reached yet is erased here and reported as not found. The pointer has the same
// limits as the one from Create.
const tOAuthSession* COAuthSessionMap::Find(const char* token) {
    if (!token || !*token) return nullptr;
    int64_t now = Now();
    MaybeSweep(now);
    auto it = fEntries.find(OAUpper(token).substr(0, kKeyMax));
    if (it == fEntries.end()) return nullptr;
    if (it->second.expiry < now) {
        Erase(it);
        return nullptr;
    }
    return &it->second;
}

bool COAuthSessionMap::Attach(const char* token, uint64_t sessionKey, uint64_t verifier) {
    auto* s = const_cast<tOAuthSession*>(Find(token));
    if (!s) return false;
    // Attaching restarts the lifetime: the token now lasts kLifetime from this moment, not from
    // its creation.
    s->expiry = Now() + kLifetime;
    s->sessionKey = sessionKey;
    s->verifier = verifier;
    return true;
}

// Does not look at the expiry, so removing an expired token that is still stored also returns
// true.
bool COAuthSessionMap::Remove(const char* token) {
    if (!token) return false;
    auto it = fEntries.find(OAUpper(token).substr(0, kKeyMax));
    if (it == fEntries.end()) return false;
    Erase(it);
    return true;
}

namespace {
int64_t (*gSessionClock)() = nullptr;
// The shared map is built with this function, not with gSessionClock itself, so a clock set after
// the map exists still takes effect, and setting null goes back to the monotonic clock. Stored
// expiries are not converted: a clock with another origin makes existing tokens expire sooner or
// later than planned.
int64_t OAServerSessionClock() { return gSessionClock ? gSessionClock() : OAMonotonicSeconds(); }
}  // namespace

void HTTPSetOAuthSessionClock(int64_t (*clock)()) { gSessionClock = clock; }

COAuthSessionMap& HTTPOAuthSessions() {
    static COAuthSessionMap map(OAServerSessionClock);
    return map;
}

// ---- the parameters of one request ----

namespace {

// A value longer than the buffer is cut silently, and the result always ends in a null character.
void OACopyCut(char* out, size_t size, const char* value) {
    snprintf(out, size, "%s", value);
}

}  // namespace

// Returns 1 for a parameter it stored, 0 for a name it does not handle (or a null argument) and -1
// for a repeated one. Names are compared with their case. On a repeat the first value stays, and
// the duplicate flag makes CheckOAuth1Signature refuse the request even if the caller ignores the
// -1.
int32_t OAuthAddParam(tOAuthParams* params, const char* name, const char* value) {
    if (!params || !name || !value) return 0;
    static const struct {
        const char* name;
        uint32_t bit;
    } kNames[] = {{"oauth_token", kOAuthHasToken},         {"oauth_consumer_key", kOAuthHasConsumerKey},
                  {"oauth_nonce", kOAuthHasNonce},         {"oauth_version", kOAuthHasVersion},
                  {"oauth_signature", kOAuthHasSignature}, {"oauth_signature_method", kOAuthHasMethod},
                  {"oauth_timestamp", kOAuthHasTimestamp}};
    uint32_t bit = 0;
    for (const auto& n : kNames)
        if (!strcmp(name, n.name)) bit = n.bit;
    if (!bit) return 0;
    if (params->present & bit) {
        // The same protocol parameter twice: which one counts would depend on the reader.
        params->duplicate = true;
        return -1;
    }
    switch (bit) {
        case kOAuthHasToken: OACopyCut(params->token, sizeof params->token, value); break;
        case kOAuthHasConsumerKey: OACopyCut(params->consumerKey, sizeof params->consumerKey, value); break;
        case kOAuthHasNonce: OACopyCut(params->nonce, sizeof params->nonce, value); break;
        case kOAuthHasVersion: params->version = strtof(value, nullptr); break;
        case kOAuthHasSignature: OACopyCut(params->signature, sizeof params->signature, value); break;
        // Text without a leading number gives 0 and an overflowing number gives the nearest limit
        // of the type; the time window of the replay guard refuses both under a normal wall clock.
        case kOAuthHasTimestamp: params->timestamp = strtoll(value, nullptr, 10); break;
        case kOAuthHasMethod:
            // An unknown method still counts as present. It is stored as kOAuthOtherMethod, needs
            // the full set of parameters in OAuthHasRequiredParams and is refused by
            // CheckOAuth1Signature.
            params->signatureMethod = !strcasecmp(value, "PLAINTEXT")   ? kOAuthPlaintext
                                      : !strcasecmp(value, "HMAC-SHA1") ? kOAuthHMACSHA1
                                      : !strcasecmp(value, "RSA-SHA1")  ? kOAuthRSASHA1
                                                                        : kOAuthOtherMethod;
            break;
    }
    params->present |= bit;
    return 1;
}

bool OAuthHasRequiredParams(int32_t mode, const tOAuthParams& params) {
    uint32_t p = params.present;
    if (!(p & kOAuthHasMethod)) return false;
    // PLAINTEXT needs neither nonce nor timestamp; any other method needs both, as the replay
    // guard works with them. The version is optional throughout.
    uint32_t need = params.signatureMethod == kOAuthPlaintext
                        ? kOAuthHasConsumerKey | kOAuthHasSignature | kOAuthHasMethod
                        : kOAuthHasConsumerKey | kOAuthHasNonce | kOAuthHasSignature | kOAuthHasMethod |
                              kOAuthHasTimestamp;
    if ((p & need) != need) return false;
    // In mode 1 a token must be absent, whatever the method. In other modes it may be present or
    // absent, and the caller has to deal with a missing one.
    if (mode == 1 && (p & kOAuthHasToken)) return false;
    return true;
}

namespace {

// The next token of text up to one of the stops, a stop between double quotes not counting;
// *p moves past the stop.
std::string OANextToken(const char** p, const char* stops) {
    const char* s = *p;
    bool quoted = false;
    // The test for the end of the text comes first because strchr also finds the terminating null
    // character. With stop ',' the text a="x,y",b gives a="x,y" and leaves *p at b. A quote that
    // is never closed runs to the end of the text.
    while (*s && (quoted || !strchr(stops, *s))) {
        if (*s == '"') quoted = !quoted;
        s++;
    }
    std::string t(*p, s);
    *p = *s ? s + 1 : s;
    return t;
}

// Trims blanks outside the quotes first, then takes off one pair of quotes, so blanks inside them
// are kept: ' "a b " ' gives 'a b '. Backslashes have no special meaning.
std::string OATrimValue(std::string v) {
    size_t a = v.find_first_not_of(" \t\r\n");
    size_t b = v.find_last_not_of(" \t\r\n");
    v = a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

// Returns true as soon as the scheme is "OAuth" in any case, even if no pair follows; pairs may be
// null to test just the scheme. Values come out unquoted but still percent-encoded, and each
// caller decides whether to decode them.
bool OAuthHeaderPairs(const char* header, std::vector<std::pair<std::string, std::string>>* pairs) {
    if (!header) return false;
    while (*header == ' ' || *header == '\t') header++;
    size_t n = strcspn(header, " \t");
    if (n != 5 || strncasecmp(header, "OAuth", 5)) return false;
    const char* p = header + n;
    while (*p) {
        std::string name = OANextToken(&p, "=");
        std::string value = OATrimValue(OANextToken(&p, ","));
        size_t a = name.find_first_not_of(" \t\r\n");
        name = a == std::string::npos ? std::string() : name.substr(a);
        // A pair with an empty name or value ends the reading. The pairs before it are kept and
        // the result is still true.
        if (name.empty() || value.empty()) break;
        if (pairs) pairs->emplace_back(std::move(name), std::move(value));
    }
    return true;
}

// ---- base strings ----

namespace {

bool OAIsUnreserved(unsigned char c) { return isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

int OAHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void OAPutEscape(std::string* out, unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    out->push_back('%');
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 15]);
}

// Percent decoding: "%XY" a byte, an escape that is not one stays as written; in a form (as
// browsers and client libraries write one) '+' is a blank, in a header value it stays.
std::string OADecode(const std::string& text, bool form) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (form && c == '+') out.push_back(' ');
        else if (c == '%' && i + 2 < text.size() && OAHexValue(text[i + 1]) >= 0 && OAHexValue(text[i + 2]) >= 0) {
            out.push_back(char(OAHexValue(text[i + 1]) * 16 + OAHexValue(text[i + 2])));
            i += 2;
        } else out.push_back(c);
    }
    return out;
}
std::string OAFormDecode(const std::string& text) { return OADecode(text, true); }
std::string OAPercentDecodeText(const std::string& text) { return OADecode(text, false); }

std::string OAEncode(const std::string& text) { return OAuthNormalizeText(text.data(), text.size(), false); }

std::string OALowerText(std::string s) {
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Yields once every `every` calls (counted in *count).
void OAMaybeYield(const tOAuthRequest& r, size_t* count, size_t every) {
    if (r.yield && ++*count % every == 0) r.yield();
}

// Sorting compares the encoded texts, so both must be normalized before this call. Long lists
// yield from inside the comparison, which is possible because the vector belongs to the calling
// function alone.
void OASortParams(std::vector<tOAuthBaseParam>* params, const tOAuthRequest& r) {
    size_t comparisons = 0;
    std::stable_sort(params->begin(), params->end(), [&](const tOAuthBaseParam& a, const tOAuthBaseParam& b) {
        OAMaybeYield(r, &comparisons, 1000);
        return CompareOAuthBaseParams(a, b) < 0;
    });
}

bool OAIsSignatureName(const std::string& name) { return !strcasecmp(name.c_str(), "oauth_signature"); }

// Splits a form body at '&' into (name, value or none) as written.
std::vector<std::pair<std::string, std::optional<std::string>>> OABodyPairs(const std::string& body) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    size_t at = 0;
    // The last piece sets at to size + 1, which ends the loop; an empty body takes one turn and
    // yields nothing.
    while (at <= body.size()) {
        size_t end = body.find('&', at);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(at, end - at);
        size_t eq = pair.find('=');
        if (!pair.empty()) {
            if (eq == std::string::npos) out.emplace_back(pair, std::nullopt);
            else out.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        }
        at = end + 1;
    }
    return out;
}

}  // namespace

// Brings text to one spelling: unreserved characters plain, everything else as an upper-case
// escape. With decode, existing escapes are read first, so "%41" gives "A" and "%2f" gives "%2F";
// without it the '%' itself is escaped and "%2f" gives "%252f". '+' is never read as a blank here
// and becomes "%2B".
std::string OAuthNormalizeText(const char* text, size_t length, bool decode) {
    std::string out;
    if (!text) return out;
    out.reserve(length + length / 2);
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (decode && c == '%' && i + 2 < length) {
            int hi = OAHexValue(text[i + 1]), lo = OAHexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                unsigned char v = static_cast<unsigned char>(hi * 16 + lo);
                if (OAIsUnreserved(v)) out.push_back(char(v));
                else OAPutEscape(&out, v);
                i += 2;
                continue;
            }
        }
        if (OAIsUnreserved(c)) out.push_back(char(c));
        else OAPutEscape(&out, c);
    }
    return out;
}

// Orders by name, then by value, with a missing value before an empty one: "a", "a=", "a=1". The
// sort relies on this being a consistent order.
int CompareOAuthBaseParams(const tOAuthBaseParam& a, const tOAuthBaseParam& b) {
    int c = a.name.compare(b.name);
    if (c) return c < 0 ? -1 : 1;
    if (!a.value && !b.value) return 0;
    if (!a.value) return -1;
    if (!b.value) return 1;
    c = a.value->compare(*b.value);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Differs from OAuthRFC5849BaseString in ways clients depend on: the method keeps its case,
// parameters are encoded once and joined with plain '&', "realm" is included, and header values
// are not decoded first, so "%3D" in a header becomes "%253D". In the body only, existing escapes
// are decoded.
std::string OAuthNativeBaseString(const tOAuthRequest& r) {
    std::vector<tOAuthBaseParam> params;
    auto add = [&](const std::string& name, const std::optional<std::string>& value, bool decode) {
        if (name.empty()) return;
        std::string n = OAuthNormalizeText(name.data(), name.size(), decode);
        // Compared after normalizing, so a body name written "oauth%5Fsignature" is left out as
        // well. The signature cannot be part of the text it signs.
        if (OAIsSignatureName(n)) return;
        std::optional<std::string> v;
        if (value) v = OAuthNormalizeText(value->data(), value->size(), decode);
        params.push_back({std::move(n), std::move(v)});
    };
    std::vector<std::pair<std::string, std::string>> header;
    if (OAuthHeaderPairs(r.authorization.c_str(), &header))
        for (auto& h : header) add(h.first, h.second, false);
    size_t args = 0, pairs = 0;
    for (auto& a : r.urlArgs) {
        add(a.first, a.second, false);
        OAMaybeYield(r, &args, 100);
    }
    if (r.formBody)
        for (auto& b : OABodyPairs(r.body)) {
            add(b.first, b.second, true);
            OAMaybeYield(r, &pairs, 1000);
        }
    OASortParams(&params, r);
    // The scheme follows siteSecure, while the test for a default port follows connSecure. With
    // siteSecure set, a plain connection on port 80, host "Ex.org" and path "a/b", a GET starts
    // "GET&https%3A%2F%2Fex.org%2Fa%2Fb". The "%2F" before the path is added here, so a path with
    // its own leading slash would get two.
    std::string base = r.method + "&http" + (r.siteSecure ? "s" : "") + "%3A%2F%2F" + OALowerText(r.host);
    if ((r.connSecure && r.port != 443) || (!r.connSecure && r.port != 80)) base += "%3A" + std::to_string(r.port);
    base += "%2F" + OAEncode(r.path);
    for (auto& p : params) base += "&" + p.name + "=" + (p.value ? *p.value : std::string());
    return base;
}

std::string OAuthRFC5849BaseString(const tOAuthRequest& r) {
    std::vector<tOAuthBaseParam> params;
    auto add = [&](const std::string& name, const std::string& value) {
        // Names and values arrive decoded and are encoded once here, then again as part of the
        // whole list at the end: a blank becomes "%20" and finally "%2520".
        params.push_back({OAEncode(name), OAEncode(value)});
    };
    std::vector<std::pair<std::string, std::string>> header;
    if (OAuthHeaderPairs(r.authorization.c_str(), &header))
        for (auto& h : header) {
            if (h.first == "realm" || h.first == "oauth_signature") continue;
            add(OAPercentDecodeText(h.first), OAPercentDecodeText(h.second));
        }
    size_t args = 0, pairs = 0;
    for (auto& a : r.urlArgs) {
        if (a.first != "oauth_signature") add(a.first, a.second ? *a.second : std::string());
        OAMaybeYield(r, &args, 100);
    }
    if (r.formBody)
        for (auto& b : OABodyPairs(r.body)) {
            std::string name = OAFormDecode(b.first);
            // A missing value is stored as an empty string, here and for the URL arguments, so
            // every parameter has a value and the list below may dereference it.
            if (name != "oauth_signature") add(name, b.second ? OAFormDecode(*b.second) : std::string());
            OAMaybeYield(r, &pairs, 1000);
        }
    OASortParams(&params, r);
    std::string normalized;
    for (auto& p : params) normalized += (normalized.empty() ? "" : "&") + p.name + "=" + *p.value;
    // Scheme and port both follow connSecure here; a default port is left out. rawPath goes in as
    // it was sent, with its escapes, and an empty one counts as "/".
    std::string uri = std::string(r.connSecure ? "https" : "http") + "://" + OALowerText(r.host);
    if ((r.connSecure && r.port != 443) || (!r.connSecure && r.port != 80)) uri += ":" + std::to_string(r.port);
    uri += r.rawPath.empty() ? std::string("/") : r.rawPath;
    std::string method = r.method;
    for (char& c : method) c = char(toupper(static_cast<unsigned char>(c)));
    return method + "&" + OAEncode(uri) + "&" + OAEncode(normalized);
}

// ---- replays ----

COAuthReplayGuard::COAuthReplayGuard(int64_t (*clock)(), size_t maxNonces)
    : fClock(clock ? clock : OAWallSeconds), fMax(maxNonces) {}

// Returns 0 and records the nonce, or 1017 with a message. The same nonce is accepted again under
// another consumer key or token, as all three form the key.
int32_t COAuthReplayGuard::Check(const char* consumerKey, const char* token, const char* nonce, int64_t timestamp,
                                 const char** message) {
    auto fail = [&](const char* text) {
        if (message) *message = text;
        return int32_t(1017);
    };
    int64_t now = fClock();
    if (timestamp < now - kWindow || timestamp > now + kWindow) return fail("Timestamp out of range (OAuth1)");
    if (!nonce || !*nonce) return fail("missing nonce (OAuth1)");
    // Nonces whose timestamps left the window can go: their requests fail the test above.
    while (!fByExpiry.empty() && fByExpiry.begin()->first < now) {
        auto it = fNonces.find(fByExpiry.begin()->second);
        if (it != fNonces.end() && it->second == fByExpiry.begin()->first) fNonces.erase(it);
        fByExpiry.erase(fByExpiry.begin());
    }
    // The line breaks separate the parts; without them "ab" with "c" and "a" with "bc" would give
    // the same key.
    std::string key = std::string(consumerKey ? consumerKey : "") + '\n' + (token ? token : "") + '\n' + nonce;
    if (fNonces.count(key)) return fail("Nonce already used (OAuth1)");
    // A full table refuses new nonces instead of forgetting old ones, which would allow repeats
    // inside the window.
    if (fNonces.size() >= fMax) return fail("Too many requests in the time window (OAuth1)");
    // The sum cannot overflow for a normal clock, since the timestamp has passed the window test
    // and lies near now. Both containers must get the same expiry, as the cleanup above compares
    // them.
    int64_t expiry = timestamp + kWindow;
    fNonces.emplace(key, expiry);
    fByExpiry.emplace(expiry, std::move(key));
    return 0;
}

COAuthReplayGuard& HTTPOAuthReplays() {
    static COAuthReplayGuard guard;
    return guard;
}

// ---- signature checks ----

namespace {

// A base64 text of exactly 20 bytes (28 characters ending in one '=').
bool OADecodeBase64Digest(const char* text, uint8_t out[20]) {
    size_t n = strlen(text);
    if (n != 28 || text[27] != '=') return false;
    for (size_t i = 0; i < 27; i++)
        if (!isalnum(static_cast<unsigned char>(text[i])) && text[i] != '+' && text[i] != '/') return false;
    return ZPBase64Decode(text, n, out, 20) == 20;
}

bool OAIsHexText(const char* text, size_t n) {
    if (strlen(text) != n) return false;
    for (size_t i = 0; i < n; i++)
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

}  // namespace

// Returns 0 if the signature matches and the replay guard, if given, accepts the nonce. Otherwise
// it returns 1017, or 1002 if the digest cannot be computed, and message points to a text the
// caller does not own. On success message is not written, so the caller should not read it then.
int32_t CheckOAuth1Signature(const tOAuthParams& params, const tOAuthRequest& request, const COAuthClients* clients,
                             const char* tokenSecret, const char* consumerKey, COAuthReplayGuard* replay,
                             const char** message) {
    auto fail = [&](const char* text, int32_t code = 1017) {
        if (message) *message = text;
        return code;
    };
    if (!consumerKey || !tokenSecret) return fail("Session is not a valid OAuth1 session (OAuth1 - SHA1)");
    if (!clients || clients->Count() == 0) return fail("No OAuth clients (OAuth1 - SHA1)");
    const tOAuthClient* client = FindOAuthClient(clients, request.siteKey.c_str(), consumerKey);
    if (!client) return fail("Invalid OAuth client (OAuth1 - SHA1)");
    // The base string may yield to other tasks, and the configuration may replace the client
    // table meanwhile: the secret is kept here.
    std::string secret = client->consumerSecret;
    client = nullptr;
    // Wipes the copied secret on every return below. It holds a reference, so it must be declared
    // after secret in order to be destroyed before it.
    struct Wipe {
        std::string& text;
        ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
    } wipeSecret{secret};
    if (params.duplicate) return fail("duplicated parameters (OAuth1)");
    if (params.signatureMethod == kOAuthRSASHA1) return fail("RSA-SHA1 signature support not implemented (OAuth1)");
    if (params.signatureMethod != kOAuthHMACSHA1) return fail("Signature does not match (OAuth1 - HMAC-SHA1)");

    // The form of the signature picks the base string: 40 hexadecimal digits for this gateway's
    // own, base64 of the 20 bytes for RFC 5849's.
    uint8_t wanted[20];
    std::string base;
    if (OAIsHexText(params.signature, 40)) {
        HexDecode(wanted, params.signature, 40);
        base = OAuthNativeBaseString(request);
    } else {
        // A header value arrives percent-encoded ("%3D" for '=').
        std::string sig = OAPercentDecodeText(params.signature);
        if (!OADecodeBase64Digest(sig.c_str(), wanted)) return fail("Signature does not match (OAuth1 - HMAC-SHA1)");
        base = OAuthRFC5849BaseString(request);
    }
    std::string key = OAEncode(secret) + "&" + OAEncode(tokenSecret);
    // This gateway's own form keys with the texts as they are.
    if (OAIsHexText(params.signature, 40)) key = secret + "&" + tokenSecret;
    CSHA1 sha;
    bool ok = HMACDigest(&sha, key.data(), key.size(), base.data(), base.size());
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) return fail("Unable to calculate signature digest (OAuth1 - HMAC-SHA1)", 1002);
    // Compares in a time that does not depend on where the digests differ.
    bool same = CRYPTO_memcmp(sha.GetDigest(), wanted, 20) == 0;
    if (!same) return fail("Signature does not match (OAuth1 - HMAC-SHA1)");
    // Comes after the comparison so that a request with a wrong signature records no nonce and
    // takes no room in the guard. A repeated request therefore has a matching signature and fails
    // only here.
    if (replay) {
        int32_t rc = replay->Check(consumerKey, (params.present & kOAuthHasToken) ? params.token : "", params.nonce,
                                   params.timestamp, message);
        if (rc) return rc;
    }
    return 0;
}

int32_t CheckOAuth1Plaintext(const char* signature, const COAuthClients* clients, const char* siteKey,
                             const char* consumerKey, const char* tokenSecret, const char** message) {
    auto fail = [&](const char* text) {
        if (message) *message = text;
        return int32_t(1010);
    };
    if (!consumerKey || !tokenSecret) return fail("Session is not a valid OAuth1 session (OAuth1 - Plaintext)");
    if (!clients || clients->Count() == 0) return fail("No OAuth clients (OAuth1 - Plaintext)");
    const tOAuthClient* client = FindOAuthClient(clients, siteKey ? siteKey : "", consumerKey);
    if (!client) return fail("Invalid OAuth client (OAuth1 - Plaintext)");
    // Two parts split at '&' (leading '&' skipped), each at most 255 characters; a client
    // library may send them percent-encoded.
    const char* s = signature ? signature : "";
    while (*s == '&') s++;
    const char* amp = strchr(s, '&');
    // The limits apply to the text as sent, before decoding, and the second one counts everything
    // after the first '&'. An empty second part passes, as in "secret&", and matches an empty
    // token secret; an empty first part cannot occur after the skipping above.
    if (!amp || amp == s || amp - s > 255 || strlen(amp + 1) > 255)
        return fail("Signature missing required information (OAuth1 - Plaintext)");
    std::string first(s, amp), second(amp + 1);
    size_t more = second.find('&');
    if (more != std::string::npos) second.resize(more);
    // Decoding follows the split, so a "%26" inside a secret becomes '&' without dividing it.
    first = OAPercentDecodeText(first);
    second = OAPercentDecodeText(second);
    const std::string& cs = client->consumerSecret;
    std::string ts = tokenSecret;
    // The sizes are compared first because CRYPTO_memcmp reads the full stored length from both
    // sides.
    bool same = first.size() == cs.size() && second.size() == ts.size() &&
                CRYPTO_memcmp(first.data(), cs.data(), cs.size()) == 0 &&
                CRYPTO_memcmp(second.data(), ts.data(), ts.size()) == 0;
    OPENSSL_cleanse(first.data(), first.size());
    OPENSSL_cleanse(second.data(), second.size());
    OPENSSL_cleanse(ts.data(), ts.size());
    return same ? 0 : fail("Credentials do not match (OAuth1 - Plaintext)");
}
