// OAuth 1.0: request tokens (lifetime, sweep, cap per consumer), the parameters of a request,
// base strings and signatures against oauthlib's signing of the same requests, PLAINTEXT, and
// the timestamp window and nonces that refuse a replayed request.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "http/auth/oauth.h"

namespace {

// ---- request tokens ----

int64_t gNow = 1000;
// The map receives this function as its clock, so a test moves time by changing gNow and never has
// to sleep.
int64_t FakeClock() { return gNow; }

class TokenMap : public ::testing::Test {
  protected:
    // Tests in this fixture push gNow forward, and the expiry sums below count from 1000. Without
    // the reset a result would depend on which test ran earlier in the same process.
    void SetUp() override { gNow = 1000; }
};

TEST_F(TokenMap, CreateFindAttachRemove) {
    COAuthSessionMap map(FakeClock);
    const tOAuthSession* a = map.Create("demo-consumer-key", "demo.example", "http://client.example/cb");
    ASSERT_NE(a, nullptr);
    // A copy, because the text is still needed after Remove has taken the entry out of the map.
    std::string token = a->token;
    EXPECT_EQ(a->consumerKey, "demo-consumer-key");
    EXPECT_EQ(a->callback, "http://client.example/cb");
    EXPECT_EQ(a->expiry, 1000 + 900);
    EXPECT_EQ(a->sessionKey, 0u);
    ASSERT_EQ(a->tokenSecret.size(), 40u);
    EXPECT_EQ(a->tokenSecret.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two tokens of one consumer and host share their first two groups, not the random part.
    const tOAuthSession* b = map.Create("demo-consumer-key", "demo.example", nullptr);
    ASSERT_NE(b, nullptr);
    // Two groups of 8, a random part of 16 and two separators give 34 characters. The first 18
    // cover both groups and both separators, so the comparison below leaves out exactly the random
    // part.
    ASSERT_EQ(token.size(), 8 + 1 + 8 + 1 + 16u);
    EXPECT_EQ(b->token.substr(0, 18), token.substr(0, 18));
    EXPECT_NE(b->token, token);
    EXPECT_NE(b->tokenSecret, map.Find(token.c_str())->tokenSecret);
    EXPECT_TRUE(b->callback.empty());
    // Lookup ignores letter case.
    std::string lower = token;
    for (char& c : lower) c = char(tolower(c));
    EXPECT_EQ(map.Find(lower.c_str()), map.Find(token.c_str()));
    // Moves the clock to 1600, so that a renewed expiry can be told from the old one: Attach
    // restarts the lifetime and gives 1600 + 900 = 2500, where the expiry set at creation was
    // 1900.
    gNow += 600;
    EXPECT_TRUE(map.Attach(token.c_str(), 0x1122334455667788ull, 42));
    const tOAuthSession* f = map.Find(token.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sessionKey, 0x1122334455667788ull);
    EXPECT_EQ(f->verifier, 42u);
    EXPECT_EQ(f->expiry, 1600 + 900);
    EXPECT_TRUE(map.Remove(token.c_str()));
    EXPECT_FALSE(map.Remove(token.c_str()));
    EXPECT_EQ(map.Find(token.c_str()), nullptr);
    // Attach on a removed token reports failure and does not create the entry anew. The one token
    // still counted below is b, which expires at 1900 and is therefore alive at 1600.
    EXPECT_FALSE(map.Attach(token.c_str(), 1, 1));
    EXPECT_EQ(map.Count(), 1u);
}

TEST_F(TokenMap, RefusesMissingInput) {
    COAuthSessionMap map(FakeClock);
    // The longest consumer key accepted has 63 characters. This one of 64 is refused outright, not
    // cut, while substr(1) of it passes.
    const std::string key64(64, 'k');
    EXPECT_EQ(map.Create(nullptr, "h", nullptr), nullptr);
    EXPECT_EQ(map.Create("", "h", nullptr), nullptr);
    EXPECT_EQ(map.Create("k", nullptr, nullptr), nullptr);
    EXPECT_EQ(map.Create("k", "", nullptr), nullptr);
    EXPECT_EQ(map.Create(key64.c_str(), "h", nullptr), nullptr);
    EXPECT_NE(map.Create(key64.substr(1).c_str(), "h", nullptr), nullptr);
    EXPECT_EQ(map.Find(nullptr), nullptr);
    EXPECT_EQ(map.Find(""), nullptr);
    // Has the shape of a real token (8, 8 and 16 characters) but was never created, so the lookup
    // itself has to miss, not a check of the form.
    EXPECT_EQ(map.Find("00000000-00000000-0000000000000000"), nullptr);
}

TEST_F(TokenMap, ExpiresAfterItsLifetime) {
    COAuthSessionMap map(FakeClock);
    std::string t = map.Create("k", "h", nullptr)->token;
    // The clock now equals the expiry, 1900, and the token is still found. One second later, at
    // 1901, it is gone, so the last second of the lifetime is inclusive.
    gNow += 900;
    EXPECT_NE(map.Find(t.c_str()), nullptr) << "alive for its whole lifetime";
    gNow += 1;
    EXPECT_EQ(map.Find(t.c_str()), nullptr);
    EXPECT_EQ(map.Count(), 0u) << "the lookup that met it removed it";
    EXPECT_EQ(map.CountFor("k"), 0u);
}

TEST_F(TokenMap, SweepDropsTokensNobodyAsksFor) {
    COAuthSessionMap map(FakeClock);
    for (int i = 0; i < 50; i++) ASSERT_NE(map.Create("k1", "h", nullptr), nullptr);
    // The k1 tokens expire at 1900. The k2 token is made at 1500 and lives until 2400, so at 1901
    // the sweep has to take fifty entries and leave one.
    gNow += 500;
    std::string young = map.Create("k2", "h", nullptr)->token;
    gNow += 401;
    // Any call past the sweep interval drops the expired tokens, whoever they belong to.
    EXPECT_EQ(map.Find("unknown"), nullptr);
    EXPECT_EQ(map.Count(), 1u);
    EXPECT_EQ(map.CountFor("k1"), 0u);
    EXPECT_NE(map.Find(young.c_str()), nullptr);
    // At 2901 the k2 token has expired too. Sweep returns how many entries it dropped, here 1, and
    // does so without a lookup to set it off.
    gNow += 1000;
    EXPECT_EQ(map.Sweep(), 1u);
    EXPECT_EQ(map.Count(), 0u);
}

TEST_F(TokenMap, CapPerConsumer) {
    // The second argument replaces the default cap, which keeps the arithmetic small: ten tokens
    // fit and the eleventh Create returns null.
    COAuthSessionMap map(FakeClock, 10);
    std::vector<std::string> tokens;
    for (int i = 0; i < 10; i++) tokens.push_back(map.Create("k1", "h", nullptr)->token);
    EXPECT_EQ(map.Create("k1", "h", nullptr), nullptr) << "the consumer is at its cap";
    EXPECT_NE(map.Create("k2", "h", nullptr), nullptr) << "another consumer is not";
    ASSERT_TRUE(map.Remove(tokens[3].c_str()));
    EXPECT_NE(map.Create("k1", "h", nullptr), nullptr) << "a removed token frees its place";
    EXPECT_EQ(map.Create("k1", "h", nullptr), nullptr);
    // At 1901 all ten k1 tokens have passed their expiry of 1900. Create must drop them before it
    // compares the count with the cap, or a consumer at its cap would stay locked out. Only the
    // new token is counted afterwards.
    gNow += 901;
    EXPECT_NE(map.Create("k1", "h", nullptr), nullptr) << "expired tokens free theirs";
    EXPECT_EQ(map.CountFor("k1"), 1u);
}

TEST_F(TokenMap, ManyInitiateCallsStayWithinTheCap) {
    COAuthSessionMap map(FakeClock);
    size_t made = 0;
    // The clock stands still here, so no token expires and no place comes free. Calls beyond the
    // cap return null, and the total stays at the default cap however often a consumer asks.
    for (int i = 0; i < 100000; i++)
        if (map.Create("demo-consumer-key", "demo.example", nullptr)) made++;
    EXPECT_EQ(made, COAuthSessionMap::kPerConsumerCap);
    EXPECT_EQ(map.Count(), COAuthSessionMap::kPerConsumerCap);
}

// ---- parameters ----

TEST(OAuthParams, AddAndRequire) {
    // OAuthAddParam answers 1 for a value it stored, 0 for a name it does not take, and -1 for a
    // repeat. Names are matched by exact case, while the value of oauth_signature_method is
    // matched in either case.
    tOAuthParams p;
    EXPECT_EQ(OAuthAddParam(&p, "oauth_consumer_key", "ck"), 1);
    EXPECT_EQ(OAuthAddParam(&p, "OAuth_Consumer_Key", "x"), 0) << "names count case";
    EXPECT_EQ(OAuthAddParam(&p, "oauth_callback", "x"), 0);
    EXPECT_EQ(OAuthAddParam(&p, "oauth_signature_method", "hmac-sha1"), 1);
    EXPECT_EQ(p.signatureMethod, kOAuthHMACSHA1);
    // The nonce, signature and timestamp are still absent, and HMAC-SHA1 needs all three. The next
    // three calls supply them and the same question then gets true.
    EXPECT_FALSE(OAuthHasRequiredParams(0, p));
    EXPECT_EQ(OAuthAddParam(&p, "oauth_nonce", "n"), 1);
    EXPECT_EQ(OAuthAddParam(&p, "oauth_signature", "sig"), 1);
    EXPECT_EQ(OAuthAddParam(&p, "oauth_timestamp", "1700000000"), 1);
    EXPECT_EQ(p.timestamp, 1700000000);
    EXPECT_TRUE(OAuthHasRequiredParams(0, p));
    EXPECT_TRUE(OAuthHasRequiredParams(1, p));
    EXPECT_EQ(OAuthAddParam(&p, "oauth_token", "t"), 1);
    EXPECT_TRUE(OAuthHasRequiredParams(2, p));
    EXPECT_FALSE(OAuthHasRequiredParams(1, p)) << "a request-token request carries no token";
    EXPECT_FALSE(p.duplicate);
    // A repeat leaves the stored value alone and sets the duplicate flag. CheckOAuth1Signature
    // later refuses any request with that flag, so no one has to decide which of two values was
    // meant.
    EXPECT_EQ(OAuthAddParam(&p, "oauth_nonce", "other"), -1);
    EXPECT_TRUE(p.duplicate);
    EXPECT_STREQ(p.nonce, "n") << "the first value stays";

    tOAuthParams q;
    const struct {
        const char* value;
        int32_t method;
    } methods[] = {{"PLAINTEXT", kOAuthPlaintext}, {"plaintext", kOAuthPlaintext}, {"HMAC-SHA1", kOAuthHMACSHA1},
                   {"RSA-SHA1", kOAuthRSASHA1},    {"HMAC-SHA256", kOAuthOtherMethod}};
    for (const auto& m : methods) {
        // Each round needs an empty set. In a reused one the second oauth_signature_method would
        // be a repeat, the first value would stay, and every later row would test PLAINTEXT.
        q = tOAuthParams();
        OAuthAddParam(&q, "oauth_signature_method", m.value);
        EXPECT_EQ(q.signatureMethod, m.method) << m.value;
    }
    q = tOAuthParams();
    OAuthAddParam(&q, "oauth_signature_method", "PLAINTEXT");
    OAuthAddParam(&q, "oauth_consumer_key", "ck");
    OAuthAddParam(&q, "oauth_signature", "a&b");
    EXPECT_TRUE(OAuthHasRequiredParams(1, q)) << "PLAINTEXT needs no nonce or timestamp";
    // Long values are cut to their fields.
    q = tOAuthParams();
    // The token field holds 64 characters of text, so 100 letters come back as the first 64 and
    // the call does not fail.
    std::string longToken(100, 'T');
    OAuthAddParam(&q, "oauth_token", longToken.c_str());
    EXPECT_EQ(std::string(q.token), longToken.substr(0, 64));
}

// The return value only says whether the scheme is OAuth, in any letter case; a header can be
// OAuth and still give no pairs. Commas and equals signs inside quotes belong to the value.
// Parsing stops at the first malformed pair and keeps what came before: "a=1,=2,b=3" gives only
// a=1, and "a=,b=3" gives nothing because the unquoted empty value ends it.
TEST(OAuthParams, HeaderPairs) {
    const struct {
        const char* header;
        bool oauth;
        const char* pairs;  // name=value|...
    } rows[] = {
        {"OAuth realm=\"demo\", oauth_nonce=\"a,b=c\" , oauth_token=t", true, "realm=demo|oauth_nonce=a,b=c|oauth_token=t"},
        {"oauth   a=\"1\",b=2", true, "a=1|b=2"},
        {"OAuth 0123456789ABCDEF", true, ""},
        {"OAuth a=1,=2,b=3", true, "a=1"},
        {"OAuth a=,b=3", true, ""},
        {"Basic dXNlcjpwYXNz", false, ""},
        {"OAuthx a=1", false, ""},
        {"", false, ""},
    };
    for (const auto& r : rows) {
        std::vector<std::pair<std::string, std::string>> pairs;
        EXPECT_EQ(OAuthHeaderPairs(r.header, &pairs), r.oauth) << r.header;
        std::string got;
        // Joining the pairs into one string checks names, values, count and order in a single
        // comparison.
        for (auto& p : pairs) got += (got.empty() ? "" : "|") + p.first + "=" + p.second;
        EXPECT_EQ(got, r.pairs) << r.header;
    }
}

// ---- normalisation and order ----

TEST(OAuthBase, NormalizeText) {
    // With decode set, a valid %XX is decoded first and the result encoded again, which brings
    // different spellings to one form: "%2f" becomes "%2F" and "%41" becomes "A". A percent sign
    // without two hexadecimal digits is plain text and turns into %25. A plus sign is never read
    // as a space, so it becomes %2B in both modes.
    const struct {
        std::string in;
        bool decode;
        const char* out;
    } rows[] = {
        {"abcXYZ019-._~", false, "abcXYZ019-._~"},
        {"a b+c/d%e&f=g", false, "a%20b%2Bc%2Fd%25e%26f%3Dg"},
        {"!*'()", false, "%21%2A%27%28%29"},
        {"\xc3\xa9\x7f\x01", false, "%C3%A9%7F%01"},
        {"a%2Fb%2fc", true, "a%2Fb%2Fc"},
        {"%41%7E%2e", true, "A~."},
        {"%zz%4", true, "%25zz%254"},
        {"a+b c", true, "a%2Bb%20c"},
        {"value%2F", true, "value%2F"},
        {"", true, ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(OAuthNormalizeText(r.in.data(), r.in.size(), r.decode), r.out) << r.in << " " << r.decode;
}

TEST(OAuthBase, CompareParams) {
    // A null v makes a parameter without any value, as in "x", which is distinct from the empty
    // value of "x=". The comparison has to order the two, so the helper must keep them apart.
    auto P = [](const char* n, const char* v) {
        return tOAuthBaseParam{n, v ? std::optional<std::string>(v) : std::nullopt};
    };
    // The name decides first: a=2 sorts before b=1 although its value is larger. Values matter
    // only between equal names.
    EXPECT_LT(CompareOAuthBaseParams(P("a", "2"), P("b", "1")), 0);
    EXPECT_LT(CompareOAuthBaseParams(P("x", "1"), P("x", "2")), 0);
    EXPECT_LT(CompareOAuthBaseParams(P("x", nullptr), P("x", "")), 0) << "no value before any value";
    EXPECT_EQ(CompareOAuthBaseParams(P("x", nullptr), P("x", nullptr)), 0);
    // 'B' is 0x42 and 'a' is 0x61, so upper case sorts first. A comparison that ignores case or
    // follows the locale would change the base string and with it the signature.
    EXPECT_GT(CompareOAuthBaseParams(P("a", "1"), P("B", "1")), 0) << "byte order";
    EXPECT_EQ(CompareOAuthBaseParams(P("a", "1"), P("a", "1")), 0);
}

// Pins what sets the native form apart. The host is lowered, the default port is left out, and a
// slash is put before a path that already has one, hence the two %2F after the host. The "=" and
// "&" between parameters stay unencoded, while names and values are encoded.
TEST(OAuthBase, NativeFormDetails) {
    tOAuthRequest r;
    r.method = "GET";
    r.host = "Demo.Example";
    r.port = 80;
    r.path = "/a/b";
    r.authorization = "OAuth realm=\"demo\", oauth_signature=\"x\", oauth_nonce=\"n%2F\"";
    r.urlArgs = {{"z", std::nullopt}, {"z", std::string("")}, {"a b", std::string("1")}};
    // The realm counts and the signature does not; a header value is encoded as written; an
    // argument without '=' comes first and still gets its '='.
    EXPECT_EQ(OAuthNativeBaseString(r),
              "GET&http%3A%2F%2Fdemo.example%2F%2Fa%2Fb&a%20b=1&oauth_nonce=n%252F&realm=demo&z=&z=");
    // The second half clears the header and the URL arguments so that only the body feeds the
    // string. Body pairs are decoded before they are encoded, so %2f turns into %2F, unlike the
    // header value above. "a" gains its "=", and the signature is left out whatever its letter
    // case.
    r.connSecure = true;
    r.siteSecure = true;
    r.port = 443;
    r.authorization.clear();
    r.urlArgs.clear();
    r.formBody = true;
    r.body = "b=%2f&a&OAUTH_SIGNATURE=zz";
    EXPECT_EQ(OAuthNativeBaseString(r), "GET&https%3A%2F%2Fdemo.example%2F%2Fa%2Fb&a=&b=%2F");
}

// ---- signatures, against oauthlib ----

std::string Unhex(const std::string& h) {
    // "-" stands for an empty field. An empty last field would otherwise end the line one entry
    // short, and LoadVectors would skip the whole line.
    if (h == "-") return "";
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// One line of the script's output. LoadVectors fills the members by position and all of them are
// strings, so a changed order still compiles but puts values in the wrong members. Keep the 19
// members in step with the script's columns.
struct Vector {
    std::string name, method, host, port, secure, rawPath, path, query, auth, body, key, secret, token, tokenSecret,
        rfcBase, nativeBase, nativeQuery, nativeAuth, nativeBody;
};

std::vector<Vector> LoadVectors() {
    // popen runs the command through a shell, so a missing interpreter or module shows up as empty
    // output, not as a null stream. The result is then an empty list, which the count in
    // Signatures::SetUp reports.
    std::string cmd = std::string("/usr/bin/python3 ") + ZR_SOURCE_DIR + "/http/tests/oauth_vectors.py";
    std::vector<Vector> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    pclose(p);
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        // The last line may lack its newline, in which case it ends with the text.
        if (end == std::string::npos) end = all.size();
        std::vector<std::string> f;
        std::string line = all.substr(at, end - at);
        for (size_t i = 0; i < line.size();) {
            size_t sp = line.find(' ', i);
            if (sp == std::string::npos) sp = line.size();
            f.push_back(Unhex(line.substr(i, sp - i)));
            i = sp + 1;
        }
        // Lines with any other number of fields are skipped. A vector lost this way is noticed
        // through the expected total of ten.
        if (f.size() == 19)
            out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13], f[14],
                           f[15], f[16], f[17], f[18]});
        at = end + 1;
    }
    return out;
}

// Expects a hexadecimal digit and does not check for one: 'b' and 'B' both give 1 + 10 = 11.
int HexDigit(char c) { return isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10); }

// Form decoding of a query, as the request decoder hands over its URL arguments.
std::string FormDecoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // Turns "a%2Fb+c" into "a/b c". The bound i + 2 < size lets an escape at the very end
        // through ("%41" has size 3, and 2 < 3) and leaves a cut one such as "%4" as it is.
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size()) {
            out += char(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
            i += 2;
        } else out += s[i];
    }
    return out;
}

// The query, header and body are passed separately from v because each vector carries two sets of
// them, one signed in the RFC form and one in the native form. The remaining fields are common to
// both.
tOAuthRequest RequestOf(const Vector& v, const std::string& query, const std::string& auth, const std::string& body) {
    tOAuthRequest r;
    r.method = v.method;
    r.host = v.host;
    r.port = uint16_t(std::stoi(v.port));
    r.siteSecure = r.connSecure = v.secure == "1";
    r.path = v.path;
    r.rawPath = v.rawPath;
    r.authorization = auth;
    // Has to match the site in the client line that the fixture registers, or the consumer key
    // would not be found.
    r.siteKey = "demo.example";
    size_t at = 0;
    // "a=1&b" gives a with "1" and b with no value. Because at may equal the size, a trailing "&"
    // yields one more, empty argument; the test for an empty query keeps a request without a query
    // from getting one as well.
    while (!query.empty() && at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(at, end - at);
        size_t eq = pair.find('=');
        if (eq == std::string::npos) r.urlArgs.emplace_back(FormDecoded(pair), std::nullopt);
        else r.urlArgs.emplace_back(FormDecoded(pair.substr(0, eq)), FormDecoded(pair.substr(eq + 1)));
        at = end + 1;
    }
    r.body = body;
    r.formBody = !body.empty();
    return r;
}

// The parameters the credential reader would gather: header values percent-decoded, then the
// URL arguments and the body's oauth_ pairs.
tOAuthParams ParamsOf(const tOAuthRequest& r) {
    tOAuthParams p;
    std::vector<std::pair<std::string, std::string>> pairs;
    OAuthHeaderPairs(r.authorization.c_str(), &pairs);
    // The header values are decoded here for the parameter set only. The request keeps the header
    // as written, since the native base string encodes the raw text. FormDecoded turns "+" into a
    // space, so a plus sign in a base64 signature has to arrive as %2B.
    for (auto& h : pairs) OAuthAddParam(&p, h.first.c_str(), FormDecoded(h.second).c_str());
    // All three sources feed the same p, so a parameter given both in the header and in the URL
    // counts as a repeat and sets its duplicate flag.
    for (auto& a : r.urlArgs) OAuthAddParam(&p, a.first.c_str(), a.second ? a.second->c_str() : "");
    if (r.formBody) {
        size_t at = 0;
        while (at <= r.body.size()) {
            size_t end = r.body.find('&', at);
            if (end == std::string::npos) end = r.body.size();
            std::string pair = r.body.substr(at, end - at);
            size_t eq = pair.find('=');
            if (eq != std::string::npos && pair.compare(0, 6, "oauth_") == 0)
                OAuthAddParam(&p, pair.substr(0, eq).c_str(), FormDecoded(pair.substr(eq + 1)).c_str());
            at = end + 1;
        }
    }
    return p;
}

class Signatures : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running. The tests rely on that: they index
    // vectors[0] and vectors[1] without checking the size.
    void SetUp() override {
        ASSERT_EQ(clients.ParseLine("demo.example\tDemo\tdemo-consumer-key\tdemo-consumer-secret"), 1);
        vectors = LoadVectors();
        ASSERT_EQ(vectors.size(), 10u) << "oauthlib must be installed (python3-oauthlib)";
    }
    COAuthClients clients;
    std::vector<Vector> vectors;
};

TEST_F(Signatures, BaseStringsMatchOauthlib) {
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(OAuthRFC5849BaseString(RequestOf(v, v.query, v.auth, v.body)), v.rfcBase);
        EXPECT_EQ(OAuthNativeBaseString(RequestOf(v, v.nativeQuery, v.nativeAuth, v.nativeBody)), v.nativeBase);
    }
}

TEST_F(Signatures, OauthlibSignaturesVerifyInBothForms) {
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        // Form 0 uses the parts signed in the RFC form and form 1 those of the native form.
        // CheckOAuth1Signature is not told which one it gets and has to accept both.
        for (int form = 0; form < 2; form++) {
            tOAuthRequest r = form == 0 ? RequestOf(v, v.query, v.auth, v.body)
                                        : RequestOf(v, v.nativeQuery, v.nativeAuth, v.nativeBody);
            tOAuthParams p = ParamsOf(r);
            ASSERT_TRUE(OAuthHasRequiredParams(0, p));
            // A SHA-1 digest has 20 bytes. In base64 that makes 28 characters with the padding, in
            // hexadecimal 40.
            EXPECT_EQ(strlen(p.signature), form == 0 ? 28u : 40u);
            const char* msg = nullptr;
            // A null replay guard leaves out the timestamp and nonce checks. That is what lets the
            // same request be checked again and again below and fail only on its signature.
            EXPECT_EQ(CheckOAuth1Signature(p, r, &clients, v.tokenSecret.c_str(), v.key.c_str(), nullptr, &msg), 0)
                << (msg ? msg : "");
            // Upper-case hexadecimal is the same signature.
            if (form == 1) {
                tOAuthParams up = p;
                for (char* c = up.signature; *c; c++) *c = char(toupper(*c));
                EXPECT_EQ(CheckOAuth1Signature(up, r, &clients, v.tokenSecret.c_str(), v.key.c_str(), nullptr, &msg), 0);
            }
            // Another token secret, another path, or a changed parameter fails.
            msg = nullptr;
            EXPECT_EQ(CheckOAuth1Signature(p, r, &clients, "wrong", v.key.c_str(), nullptr, &msg), 1017);
            EXPECT_STREQ(msg, "Signature does not match (OAuth1 - HMAC-SHA1)");
            // Both path and rawPath change, so the move is seen whichever of them a form reads.
            tOAuthRequest moved = r;
            moved.path += "x";
            moved.rawPath += "x";
            EXPECT_EQ(CheckOAuth1Signature(p, moved, &clients, v.tokenSecret.c_str(), v.key.c_str(), nullptr, &msg), 1017);
            // p is not rebuilt from the changed request, so the extra argument can be noticed only
            // through the base string. The same holds for the method below.
            tOAuthRequest other = r;
            other.urlArgs.emplace_back("extra", std::string("1"));
            EXPECT_EQ(CheckOAuth1Signature(p, other, &clients, v.tokenSecret.c_str(), v.key.c_str(), nullptr, &msg), 1017);
            tOAuthRequest post = r;
            post.method = "PUT";
            EXPECT_EQ(CheckOAuth1Signature(p, post, &clients, v.tokenSecret.c_str(), v.key.c_str(), nullptr, &msg), 1017);
        }
    }
}

TEST_F(Signatures, Refusals) {
    const Vector& v = vectors[0];
    tOAuthRequest r = RequestOf(v, v.query, v.auth, v.body);
    tOAuthParams good = ParamsOf(r);
    // Each row changes one thing about a request that passes. The first row proves that it does
    // pass, so a refusal further down comes from the change alone. An empty token secret is valid,
    // as in that first row, while a null one means there is no session.
    const struct {
        const char* name;
        const char* signature;  // null: keep
        int32_t method;         // 0: keep
        const char* key;
        const char* secret;
        bool dup;
        int32_t rc;
        const char* msg;
    } rows[] = {
        {"the good request", nullptr, 0, "demo-consumer-key", "", false, 0, nullptr},
        {"an unknown consumer", nullptr, 0, "nobody", "", false, 1017, "Invalid OAuth client (OAuth1 - SHA1)"},
        {"no consumer key text", nullptr, 0, nullptr, "", false, 1017,
         "Session is not a valid OAuth1 session (OAuth1 - SHA1)"},
        {"no token secret text", nullptr, 0, "demo-consumer-key", nullptr, false, 1017,
         "Session is not a valid OAuth1 session (OAuth1 - SHA1)"},
        {"a duplicated parameter", nullptr, 0, "demo-consumer-key", "", true, 1017, "duplicated parameters (OAuth1)"},
        {"RSA-SHA1", nullptr, kOAuthRSASHA1, "demo-consumer-key", "", false, 1017,
         "RSA-SHA1 signature support not implemented (OAuth1)"},
        {"39 hexadecimal digits", "a087b64c63eba44e8a23402ce9f8e6b9536e464", 0, "demo-consumer-key", "", false, 1017,
         "Signature does not match (OAuth1 - HMAC-SHA1)"},
        {"41 hexadecimal digits", "a087b64c63eba44e8a23402ce9f8e6b9536e46460", 0, "demo-consumer-key", "", false,
         1017, "Signature does not match (OAuth1 - HMAC-SHA1)"},
        {"base64 of 19 bytes", "M5Xp/SeKZAbfNLW4lLNabcdefg==", 0, "demo-consumer-key", "", false, 1017,
         "Signature does not match (OAuth1 - HMAC-SHA1)"},
        {"an empty signature", "", 0, "demo-consumer-key", "", false, 1017,
         "Signature does not match (OAuth1 - HMAC-SHA1)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tOAuthParams p = good;
        // Only the copy in p is altered, so good stays intact for the later rows and for the
        // checks after the loop.
        if (row.signature) snprintf(p.signature, sizeof p.signature, "%s", row.signature);
        if (row.method) p.signatureMethod = row.method;
        p.duplicate = row.dup;
        const char* msg = nullptr;
        EXPECT_EQ(CheckOAuth1Signature(p, r, &clients, row.secret, row.key, nullptr, &msg), row.rc);
        if (row.msg) EXPECT_STREQ(msg, row.msg);
        else EXPECT_EQ(msg, nullptr);
    }
    COAuthClients none;
    const char* msg = nullptr;
    EXPECT_EQ(CheckOAuth1Signature(good, r, &none, "", "demo-consumer-key", nullptr, &msg), 1017);
    EXPECT_STREQ(msg, "No OAuth clients (OAuth1 - SHA1)");
    EXPECT_EQ(CheckOAuth1Signature(good, r, nullptr, "", "demo-consumer-key", nullptr, &msg), 1017);
    // A client of "*" serves a site without its own line.
    COAuthClients star;
    star.ParseLine("*\tall\tdemo-consumer-key\tdemo-consumer-secret");
    // Only the site changes. It selects the client and is not part of what is signed, so the old
    // signature still verifies through the "*" client, while the list that knows just demo.example
    // has no client for this site.
    tOAuthRequest elsewhere = r;
    elsewhere.siteKey = "other.example";
    EXPECT_EQ(CheckOAuth1Signature(good, elsewhere, &star, "", "demo-consumer-key", nullptr, &msg), 0);
    EXPECT_EQ(CheckOAuth1Signature(good, elsewhere, &clients, "", "demo-consumer-key", nullptr, &msg), 1017);
}

// ---- replays ----

int64_t gWall = 1700000000;
int64_t FakeWall() { return gWall; }

// The rows share one guard and depend on their order, since n1 must be accepted before it can be
// refused. A nonce is remembered per consumer and token. The timestamp is not part of that key, so
// a new timestamp does not make an old nonce usable again. Both ends of the window are inclusive:
// 300 seconds pass and 301 do not.
TEST(OAuthReplay, WindowAndNonces) {
    gWall = 1700000000;
    COAuthReplayGuard guard(FakeWall);
    const struct {
        const char* name;
        const char* key;
        const char* token;
        const char* nonce;
        int64_t offset;  // timestamp - now
        int32_t rc;
        const char* msg;
    } rows[] = {
        {"fresh", "k", "", "n1", 0, 0, nullptr},
        {"the same nonce again", "k", "", "n1", 0, 1017, "Nonce already used (OAuth1)"},
        {"the same nonce, another timestamp", "k", "", "n1", 10, 1017, "Nonce already used (OAuth1)"},
        {"the same nonce of another token", "k", "t", "n1", 0, 0, nullptr},
        {"the same nonce of another consumer", "k2", "", "n1", 0, 0, nullptr},
        {"300 seconds old", "k", "", "n2", -300, 0, nullptr},
        {"301 seconds old", "k", "", "n3", -301, 1017, "Timestamp out of range (OAuth1)"},
        {"300 seconds ahead", "k", "", "n4", 300, 0, nullptr},
        {"301 seconds ahead", "k", "", "n5", 301, 1017, "Timestamp out of range (OAuth1)"},
        {"no nonce", "k", "", "", 0, 1017, "missing nonce (OAuth1)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const char* msg = nullptr;
        EXPECT_EQ(guard.Check(r.key, r.token, r.nonce, gWall + r.offset, &msg), r.rc);
        if (r.msg) EXPECT_STREQ(msg, r.msg);
    }
    // Remembered nonces go once their timestamps left the window (then the window refuses them).
    EXPECT_EQ(guard.Count(), 5u);
    // The newest remembered timestamp is start + 300, and at start + 700 the window begins at
    // start + 400. All five entries are therefore dropped, which leaves only n9.
    gWall += 700;
    const char* msg = nullptr;
    EXPECT_EQ(guard.Check("k", "", "n9", gWall, &msg), 0);
    EXPECT_EQ(guard.Count(), 1u);
}

TEST(OAuthReplay, CappedStore) {
    gWall = 1700000000;
    COAuthReplayGuard guard(FakeWall, 100);
    const char* msg = nullptr;
    for (int i = 0; i < 100; i++) ASSERT_EQ(guard.Check("k", "", std::to_string(i).c_str(), gWall, &msg), 0);
    // A full store refuses the newcomer and does not push out an older nonce, because a forgotten
    // nonce inside the window could be replayed.
    EXPECT_EQ(guard.Check("k", "", "x", gWall, &msg), 1017);
    EXPECT_EQ(guard.Count(), 100u);
    // The hundred entries are now 301 seconds old and make room. That "x" passes also shows that
    // its earlier refusal did not record it.
    gWall += 301;
    EXPECT_EQ(guard.Check("k", "", "x", gWall, &msg), 0);
}

TEST_F(Signatures, ReplayedRequestIsRefused) {
    gWall = 1700000000;  // the vectors' timestamp
    COAuthReplayGuard guard(FakeWall);
    const Vector& v = vectors[1];
    tOAuthRequest r = RequestOf(v, v.query, v.auth, v.body);
    tOAuthParams p = ParamsOf(r);
    const char* msg = nullptr;
    EXPECT_EQ(CheckOAuth1Signature(p, r, &clients, v.tokenSecret.c_str(), v.key.c_str(), &guard, &msg), 0);
    EXPECT_EQ(CheckOAuth1Signature(p, r, &clients, v.tokenSecret.c_str(), v.key.c_str(), &guard, &msg), 1017);
    EXPECT_STREQ(msg, "Nonce already used (OAuth1)");
    // A forged request does not use up the nonce of the real one.
    COAuthReplayGuard fresh(FakeWall);
    EXPECT_EQ(CheckOAuth1Signature(p, r, &clients, "forged", v.key.c_str(), &fresh, &msg), 1017);
    // Shows the order inside CheckOAuth1Signature: the signature is compared before the nonce is
    // recorded.
    EXPECT_EQ(fresh.Count(), 0u);
    // fresh has never seen this nonce and the signature is right, so the age of 400 seconds is the
    // only reason left to refuse.
    gWall += 400;
    EXPECT_EQ(CheckOAuth1Signature(p, r, &clients, v.tokenSecret.c_str(), v.key.c_str(), &fresh, &msg), 1017);
    EXPECT_STREQ(msg, "Timestamp out of range (OAuth1)");
}

// ---- PLAINTEXT ----

TEST(OAuthPlaintext, Table) {
    COAuthClients clients;
    ASSERT_EQ(clients.ParseLine("demo.example\tDemo\tck\tcs"), 1);
    // The signature is the consumer secret, "&" and the token secret, compared whole and by exact
    // case; the code for a refusal is 1010 here, not 1017. One leading "&" is skipped. That is why
    // "&cs&ts" passes and why "&ts" counts as incomplete: after the skip no separator remains.
    // "cs&" is complete when the token secret is empty.
    const struct {
        const char* signature;
        const char* key;
        const char* tokenSecret;
        int32_t rc;
        const char* msg;
    } rows[] = {
        {"cs&ts", "ck", "ts", 0, nullptr},
        {"&cs&ts", "ck", "ts", 0, nullptr},
        {"cs&", "ck", "", 0, nullptr},
        {"cs%26&ts", "ck", "ts", 1010, "Credentials do not match (OAuth1 - Plaintext)"},
        {"cs&TS", "ck", "ts", 1010, "Credentials do not match (OAuth1 - Plaintext)"},
        {"cs&t", "ck", "ts", 1010, "Credentials do not match (OAuth1 - Plaintext)"},
        {"Cs&ts", "ck", "ts", 1010, "Credentials do not match (OAuth1 - Plaintext)"},
        {"cs", "ck", "ts", 1010, "Signature missing required information (OAuth1 - Plaintext)"},
        {"&ts", "ck", "ts", 1010, "Signature missing required information (OAuth1 - Plaintext)"},
        {"cs&ts", "other", "ts", 1010, "Invalid OAuth client (OAuth1 - Plaintext)"},
        {"cs&ts", nullptr, "ts", 1010, "Session is not a valid OAuth1 session (OAuth1 - Plaintext)"},
        {"cs&ts", "ck", nullptr, 1010, "Session is not a valid OAuth1 session (OAuth1 - Plaintext)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.signature);
        const char* msg = nullptr;
        EXPECT_EQ(CheckOAuth1Plaintext(r.signature, &clients, "demo.example", r.key, r.tokenSecret, &msg), r.rc);
        if (r.msg) EXPECT_STREQ(msg, r.msg);
    }
    COAuthClients none;
    const char* msg = nullptr;
    EXPECT_EQ(CheckOAuth1Plaintext("cs&ts", &none, "demo.example", "ck", "ts", &msg), 1010);
    EXPECT_STREQ(msg, "No OAuth clients (OAuth1 - Plaintext)");
}

}  // namespace

namespace {

int gYields = 0;
// The yield hook takes no argument, so the count has to live in a global that the test resets
// before each measurement.
void CountYield() { gYields++; }

// A large signed body is turned into its base string in bounded steps: the request's yield runs
// every 100 URL arguments, 1000 body pairs and 1000 comparisons of the sort, in both forms, and the
// result does not depend on it.
TEST(LongSignatures, LargeRequestsYieldWhileTheirBaseStringIsBuilt) {
    tOAuthRequest r;
    r.method = "POST";
    r.host = "demo.example";
    r.path = r.rawPath = "/a";
    for (int i = 0; i < 250; i++) r.urlArgs.emplace_back("q" + std::to_string(i), std::string("v"));
    r.formBody = true;
    // The pairs are written from p5000 down to p1, so the body does not arrive in sorted order.
    for (int i = 5000; i > 0; i--) r.body += (i == 5000 ? "" : "&") + std::string("p") + std::to_string(i) + "=x";
    // The reference strings are built before the hook is set, so the loop can compare a run with
    // yields against one without.
    std::string plainNative = OAuthNativeBaseString(r), plainRFC = OAuthRFC5849BaseString(r);
    r.yield = CountYield;
    for (bool native : {true, false}) {
        gYields = 0;
        std::string base = native ? OAuthNativeBaseString(r) : OAuthRFC5849BaseString(r);
        EXPECT_EQ(base, native ? plainNative : plainRFC);
        // 2 for the arguments, 5 for the pairs, and the sort's comparisons (over 5250 entries,
        // at least n - 1 of them).
        EXPECT_GE(gYields, 2 + 5 + 5);
        // The upper bound allows 14 comparisons an entry, somewhat more than log2(5250), which is
        // about 12.4. In whole numbers that is 73 yields for the sort and 2 + 5 + 73 + 1 = 81 in
        // all, so a sort whose cost grew with the square of the entries would fail here.
        EXPECT_LE(gYields, 2 + 5 + 5250 * 14 / 1000 + 1);
    }
    // A small request does not yield.
    tOAuthRequest small;
    small.method = "GET";
    small.host = "demo.example";
    small.path = small.rawPath = "/";
    small.urlArgs.emplace_back("a", std::string("1"));
    small.yield = CountYield;
    gYields = 0;
    OAuthNativeBaseString(small);
    EXPECT_EQ(gYields, 0);
}

}  // namespace
