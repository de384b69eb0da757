// The Android push: token answers against the cached token, the message bodies and URLs, the
// signed assertion (checked with the public key), and an Android agent against the HTTPS
// stand-in of the messaging service (python3-jwt verifies the assertion, json.loads reads the
// bodies): scripted statuses against done, retry or drop, the token's cache and its renewal, and
// service-account keys that do not read.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "clients/notify_push.h"
#include "clients/push_http.h"
#include "push_standin.h"
#include "dns_testkit.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"
#include "tls_testkit.h"
#include "zp/zp_log.h"
#include "zr_temp_dir.h"

namespace {

const char* const kFcmApp = "com.kestrove.android.test";

int64_t gFcmClock = 0;
int64_t FcmClock() { return gFcmClock; }

using pushtest::SetTextField;

MLItem FcmNotice(const std::string& token, const std::string& subject, const std::string& name, uint32_t options,
                 int32_t unread = 2) {
    MLItem m;
    MLItem::SetFieldData(&m, kPushFieldToken, 122, token.data(), token.size());
    SetTextField(&m, kPushFieldAppID, kFcmApp);
    if (!name.empty()) SetTextField(&m, kPushFieldObjectName, name);
    if (!subject.empty()) SetTextField(&m, kPushFieldSubject, subject);
    MLItem::SetFieldLong(&m, kPushFieldUnread, unread);
    MLItem::SetFieldLong(&m, kPushFieldOptions, int32_t(options));
    return m;
}

std::string FcmDecode64URL(const std::string& s) {
    std::string b = s;
    for (char& c : b) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (b.size() % 4) b += '=';
    std::string out(b.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(b.data()), int(b.size()));
    if (n < 0) return "";
    out.resize(size_t(n) - (b.size() - s.size()));
    return out;
}

// The service account of the tests: a fresh RSA key and its public half.
struct FcmAccount {
    FcmAccount() {
        key = EVP_RSA_gen(2048);
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
        privatePem = Drain(b);
        PEM_write_bio_PUBKEY(b, key);
        publicPem = Drain(b);
        BIO_free(b);
    }
    ~FcmAccount() { EVP_PKEY_free(key); }
    static std::string Drain(BIO* b) {
        char* p = nullptr;
        const long n = BIO_get_mem_data(b, &p);
        std::string s(p, size_t(n));
        (void)BIO_reset(b);
        return s;
    }
    std::string Json(const std::string& tokenURI, const std::string& pem) const {
        std::string k;
        AppendPushJSONString(&k, pem);
        return "{\n  \"type\": \"service_account\",\n  \"project_id\": \"zr-test\",\n  \"private_key_id\": "
               "\"0123456789abcdef0123456789abcdef01234567\",\n  \"private_key\": " + k +
               ",\n  \"client_email\": \"push@zr-test.iam.example\",\n  \"client_id\": \"123456789012345678901\",\n"
               "  \"token_uri\": \"" + tokenURI + "\"\n}\n";
    }
    EVP_PKEY* key;
    std::string privatePem, publicPem;
};

FcmAccount& FcmSharedAccount() {
    static FcmAccount a;
    return a;
}

// ---- token answers against the cached token -------------------------------------------------

struct FcmTokenAnswerRow {
    const char* name;
    std::string answer;
    bool accepted;
    const char* token;   // when accepted
    int64_t expiresIn;   // when accepted
};

TEST(FcmTokenAnswer, AnswersAgainstTheCachedToken) {
    const FcmTokenAnswerRow rows[] = {
        {"compact", R"({"access_token":"ya29.a","expires_in":3599,"token_type":"Bearer"})", true, "ya29.a", 3599},
        {"spaced and on lines", "{\n  \"access_token\" : \"ya29.b\" ,\n  \"expires_in\" : 3600 ,\n  \"token_type\" : \"Bearer\"\n}\n",
         true, "ya29.b", 3600},
        {"members in another order, and more of them", R"({"token_type":"Bearer","scope":["a",{"b":1}],"expires_in":60,"access_token":"t"})",
         true, "t", 60},
        {"escapes in the token are read", R"({"access_token":"a\u002Db\/c","expires_in":10,"token_type":"Bearer"})", true,
         "a-b/c", 10},
        {"the type compares ignoring case", R"({"access_token":"t","expires_in":10,"token_type":"bearer"})", true, "t", 10},
        {"no expires_in", R"({"access_token":"t","token_type":"Bearer"})", false, "", 0},
        {"expires_in of zero", R"({"access_token":"t","expires_in":0,"token_type":"Bearer"})", false, "", 0},
        {"negative expires_in", R"({"access_token":"t","expires_in":-5,"token_type":"Bearer"})", false, "", 0},
        {"expires_in not a number", R"({"access_token":"t","expires_in":"soon","token_type":"Bearer"})", false, "", 0},
        {"another token type", R"({"access_token":"t","expires_in":10,"token_type":"MAC"})", false, "", 0},
        {"no token type", R"({"access_token":"t","expires_in":10})", false, "", 0},
        {"a token that is no string", R"({"access_token":5,"expires_in":10,"token_type":"Bearer"})", false, "", 0},
        {"a token with a line end", R"({"access_token":"t\r\nX: y","expires_in":10,"token_type":"Bearer"})", false, "", 0},
        {"an empty token", R"({"access_token":"","expires_in":10,"token_type":"Bearer"})", false, "", 0},
        {"not an object", R"(["access_token","t"])", false, "", 0},
        {"text after the object", R"({"access_token":"t","expires_in":10,"token_type":"Bearer"} x)", false, "", 0},
        {"cut short", R"({"access_token":"t","expires_in":10,"token_type":"Bea)", false, "", 0},
        {"a lone surrogate", R"({"access_token":"\ud800","expires_in":10,"token_type":"Bearer"})", false, "", 0},
        {"nesting past the bound", "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", false, "", 0},
        {"an error answer", R"({"error":"invalid_grant","error_description":"Invalid JWT"})", false, "", 0},
    };
    gFcmClock = 1800000000;
    SetUnixTimeSource(FcmClock);
    for (const FcmTokenAnswerRow& r : rows) {
        SCOPED_TRACE(r.name);
        PushTokenSource s(std::make_unique<ServiceAccountRecord>());
        // A token held before: a refused answer leaves it as it was.
        const std::string old = R"({"access_token":"old","expires_in":100,"token_type":"Bearer"})";
        ASSERT_TRUE(s.ParseTokenResponse(old.data(), old.size()));
        EXPECT_EQ(s.ParseTokenResponse(r.answer.data(), r.answer.size()), r.accepted);
        EXPECT_EQ(s.Expiry(), r.accepted ? gFcmClock + r.expiresIn : gFcmClock + 100);
        EXPECT_FALSE(s.IsExpired());
        if (r.accepted) {
            gFcmClock += r.expiresIn;
            EXPECT_TRUE(s.IsExpired()) << "at the expiry the token is spent";
            gFcmClock -= r.expiresIn;
        }
        (void)r.token;
    }
    SetUnixTimeSource(nullptr);
}

TEST(FcmTokenAnswer, TenMegabytesOfAnswerAreReadWithoutHarm) {
    std::string big = R"({"access_token":")" + std::string(10 << 20, 'a') + R"(","expires_in":10,"token_type":"Bearer"})";
    PushTokenSource s(std::make_unique<ServiceAccountRecord>());
    EXPECT_FALSE(s.ParseTokenResponse(big.data(), big.size())) << "a token of 10 MB goes into no header";
    std::string deep(10 << 20, '[');
    EXPECT_FALSE(s.ParseTokenResponse(deep.data(), deep.size()));
}

// ---- bodies, URLs and the assertion -----------------------------------------------------------

TEST(FcmBodies, NoticesAgainstTheBodiesOfEachAPI) {
    struct Row {
        const char* name;
        std::string token, subject, objectName;
        int32_t unread;
        bool silent;
        const char* v1;
        const char* legacy;
    } rows[] = {
        {"with an object name", "dev-1", "Lunch?", "Demo User", 3, false,
         R"({"message":{"token":"dev-1","android":{"notification":{"title":"Lunch? : Demo User","sound":"triangle2.aiff","notification_count":3}}}})",
         R"({"to":"dev-1","notification":{"title":"Lunch? : Demo User","sound":"triangle2.aiff"},"data":{"notification_count":"3"}})"},
        {"silent", "d", "S", "N", 1, true,
         R"({"message":{"token":"d","android":{"notification":{"title":"S : N","sound":"blank.aiff","notification_count":1}}}})",
         R"({"to":"d","notification":{"title":"S : N","sound":"blank.aiff"},"data":{"notification_count":"1"}})"},
        {"without an object name only the count", "d", "Subject", "", 7, false,
         R"({"message":{"token":"d","android":{"notification":{"notification_count":7}}}})",
         R"({"to":"d","data":{"notification_count":"7"}})"},
        {"quotes, backslashes and line ends are escaped", "t\"k", "Re: \"x\"\n\\y", "A\tB", 1, false,
         R"({"message":{"token":"t\"k","android":{"notification":{"title":"Re: \"x\"\n\\y : A\tB","sound":"triangle2.aiff","notification_count":1}}}})",
         R"({"to":"t\"k","notification":{"title":"Re: \"x\"\n\\y : A\tB","sound":"triangle2.aiff"},"data":{"notification_count":"1"}})"},
        {"controls become \\u escapes", "d", std::string("a\x01" "b"), "N", 0, false,
         R"({"message":{"token":"d","android":{"notification":{"title":"a\u0001b : N","sound":"triangle2.aiff","notification_count":0}}}})",
         R"({"to":"d","notification":{"title":"a\u0001b : N","sound":"triangle2.aiff"},"data":{"notification_count":"0"}})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(AndroidV1Body(r.token, r.subject, r.objectName, r.unread, r.silent), r.v1);
        EXPECT_EQ(AndroidLegacyBody(r.token, r.subject, r.objectName, r.unread, r.silent), r.legacy);
    }
}

TEST(FcmBodies, V1URLs) {
    const std::pair<std::string, std::string> rows[] = {
        {"https://fcm.googleapis.com", "https://fcm.googleapis.com:443/v1/projects/p-1/messages:send"},
        {"https://fcm.googleapis.com/", "https://fcm.googleapis.com:443/v1/projects/p-1/messages:send"},
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443/v1/projects/p-1/messages:send"},
        {"https://[::1]", "https://[::1]:443/v1/projects/p-1/messages:send"},
        {"https://[::1]:9", "https://[::1]:9/v1/projects/p-1/messages:send"},
        {"https://h.example/base", "https://h.example:443/base/v1/projects/p-1/messages:send"},
    };
    for (const auto& [base, url] : rows) EXPECT_EQ(AndroidV1URL(base, "p-1"), url) << base;
}

TEST(FcmJWT, TheAssertionVerifiesWithThePublicKeyAndNamesTheAccount) {
    gFcmClock = 1800000000;
    SetUnixTimeSource(FcmClock);
    ServiceAccountRecord a;
    a.privateKeyId = "0123456789abcdef0123456789abcdef01234567";
    a.clientEmail = "push@zr-test.iam.example";
    a.tokenURI = "https://oauth2.example/token";
    const std::string jwt = MakeServiceAccountJWT(FcmSharedAccount().key, a, kPushFCMScope);
    SetUnixTimeSource(nullptr);
    const size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
    ASSERT_NE(d1, std::string::npos);
    ASSERT_NE(d1, d2);
    EXPECT_EQ(jwt.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."), std::string::npos);
    EXPECT_EQ(FcmDecode64URL(jwt.substr(0, d1)),
              R"({"typ": "JWT", "alg": "RS256", "kid": "0123456789abcdef0123456789abcdef01234567"})");
    EXPECT_EQ(FcmDecode64URL(jwt.substr(d1 + 1, d2 - d1 - 1)),
              R"({"iat": 1800000000, "exp": 1800003600, "iss": "push@zr-test.iam.example", "aud": "https://oauth2.example/token", "scope": "https://www.googleapis.com/auth/firebase.messaging"})");
    const std::string sig = FcmDecode64URL(jwt.substr(d2 + 1));
    ASSERT_EQ(sig.size(), 256u);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, FcmSharedAccount().key), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(jwt.data()), d2),
              1);
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(JWTSign(nullptr, "x"), "");
}

TEST(FcmJWT, Base64URLHasNoPadding) {
    const std::pair<std::string, std::string> rows[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xff\xfe\xfd\xfc", "__79_A"}};
    for (const auto& [in, out] : rows) EXPECT_EQ(Base64URLEncode(in.data(), in.size()), out) << out;
}

// ---- an Android agent against the stand-in ----------------------------------------------------

class FcmAgentTest : public pushtest::AgentTest {
  protected:
    void SetUp() override {
        ASSERT_NE(server.Port(), 0) << "the stand-in did not start";
        TrustTestCA("ca.fcm-test");
        KeyFile(FcmSharedAccount().privatePem);
    }
    // Settings naming the stand-in and a key file of that key text.
    void KeyFile(const std::string& pem) {
        const std::string path = server.Dir() + "/account.json";
        tls::WriteFile(path, FcmSharedAccount().Json(server.Base() + "/token", pem));
        PushSettings s;
        s.androidServer = server.Base() + "/fcm";
        s.androidFCMServer = server.Base();
        s.googleAPIKey = "legacy-key";
        s.androidServiceAccount = path;
        SetPushSettings(s);
    }
    pushtest::StandIn server{"fcmstandin", "fcm_standin.py",
                             {"--jwt-key", "{public.pem}", "--api-key", "legacy-key"},
                             {{"public.pem", FcmSharedAccount().publicPem}}};
};

struct FcmStatusRow {
    const char* name;
    uint32_t options;
    std::vector<std::string> script;
    bool sent;             // else dropped
    size_t sends;          // send requests for the notice
    size_t tokenRequests;  // token requests for it
};

TEST_F(FcmAgentTest, StatusesMakeThePushDoneRetriedOrDropped) {
    const FcmStatusRow rows[] = {
        {"v1 200 is done, with a first token", 0x80, {}, true, 1, 1},
        {"v1 with the cached token asks for none", 0x80, {}, true, 1, 0},
        {"v1 401 drops the token and goes once more with a new one", 0x80, {"send 401"}, true, 2, 1},
        {"v1 401 twice is dropped", 0x80, {"send 401", "send 401"}, false, 2, 1},
        {"v1 503 is tried again", 0x80, {"send 503"}, true, 2, 0},
        {"v1 429 is tried again", 0x80, {"send 429"}, true, 2, 0},
        {"v1 404 is dropped", 0x80, {"send 404"}, false, 1, 0},
        {"v1 400 is dropped", 0x80, {"send 400"}, false, 1, 0},
        {"a token endpoint's 503 sends nothing until a token comes", 0x80, {"send 401", "token 503"}, true, 2, 2},
        {"legacy 200 is done with the key", 0, {}, true, 1, 0},
        {"legacy 500 is tried again", 0, {"send 500"}, true, 2, 0},
        {"legacy 403 is dropped", 0, {"send 403"}, false, 1, 0},
    };
    InService([&] {
        int n = 0;
        for (const FcmStatusRow& r : rows) {
            SCOPED_TRACE(r.name);
            const std::string token = "device-" + std::to_string(n++);
            server.Script(r.script);
            const size_t tokensBefore = server.Records("\"route\": \"token\"").size();
            CNotifyPush* a = FirstPushAgent();
            const uint64_t sent = a ? a->Count().sent : 0, dropped = a ? a->Count().dropped : 0;
            a = PushAndWait(FcmNotice(token, std::string("Row ") + r.name, "Demo \"User\"", r.options));
            ASSERT_NE(a, nullptr) << ::testing::PrintToString(server.Records());
            EXPECT_EQ(a->Count().sent - sent, r.sent ? 1u : 0u);
            EXPECT_EQ(a->Count().dropped - dropped, r.sent ? 0u : 1u);
            const std::vector<std::string> sends = server.Records("\"" + token + "\"");
            EXPECT_EQ(sends.size(), r.sends);
            EXPECT_EQ(server.Records("\"route\": \"token\"").size() - tokensBefore, r.tokenRequests)
                << ::testing::PrintToString(server.Records());
            for (const std::string& rec : sends) {
                EXPECT_EQ(rec.find("\"json\": null"), std::string::npos) << rec;
                EXPECT_NE(rec.find(r.options ? "\"route\": \"v1\"" : "\"route\": \"legacy\""), std::string::npos) << rec;
                EXPECT_NE(rec.find("Demo \\\"User\\\""), std::string::npos) << rec;
                EXPECT_NE(rec.find("[\"Content-Type\", \"application/json; charset=UTF-8\"]"), std::string::npos) << rec;
            }
        }
        for (const std::string& rec : server.Records("\"route\": \"token\"")) {
            EXPECT_NE(rec.find("\"jwt\": {\"iat\": "), std::string::npos) << rec;
            EXPECT_NE(rec.find("\"iss\": \"push@zr-test.iam.example\""), std::string::npos) << rec;
            EXPECT_NE(rec.find("\"grant_type\": \"urn:ietf:params:oauth:grant-type:jwt-bearer\""), std::string::npos) << rec;
            EXPECT_NE(rec.find("\"kid\": \"0123456789abcdef0123456789abcdef01234567\""), std::string::npos) << rec;
        }
    });
}

// Two pushes within the token's life buy one token; a push after its expiry buys a new one.
TEST_F(FcmAgentTest, AnExpiredTokenIsRenewedOnce) {
    // The stand-in refuses assertions from its future: the first token is bought ten minutes
    // back, and the clock then comes to the present.
    gFcmClock = int64_t(std::time(nullptr)) - 600;
    SetUnixTimeSource(FcmClock);
    server.Script({"token expires 600"});
    InService([&] {
        ASSERT_NE(PushAndWait(FcmNotice("exp-1", "S", "N", 0x80)), nullptr);
        ASSERT_NE(PushAndWait(FcmNotice("exp-2", "S", "N", 0x80)), nullptr);
        EXPECT_EQ(server.Records("\"route\": \"token\"").size(), 1u);
        gFcmClock = int64_t(std::time(nullptr));
        ASSERT_NE(PushAndWait(FcmNotice("exp-3", "S", "N", 0x80)), nullptr);
        ASSERT_NE(PushAndWait(FcmNotice("exp-4", "S", "N", 0x80)), nullptr);
        EXPECT_EQ(server.Records("\"route\": \"token\"").size(), 2u);
        EXPECT_EQ(FirstPushAgent()->Count().sent, 4u);
        const std::vector<std::string> last = server.Records("\"exp-4\"");
        ASSERT_EQ(last.size(), 1u);
        EXPECT_NE(last[0].find("[\"Authorization\", \"Bearer tok-2\"]"), std::string::npos) << last[0];
    });
    SetUnixTimeSource(nullptr);
}

// Keys that do not read switch the v1 pushes off (the items are dropped, no token is asked for);
// the legacy pushes go on. Notices without object name and subject send nothing.
TEST_F(FcmAgentTest, KeysThatDoNotReadDropTheV1Pushes) {
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, ec, nullptr, nullptr, 0, nullptr, nullptr);
    const std::string ecPem = FcmAccount::Drain(b);
    BIO_free(b);
    EVP_PKEY_free(ec);
    const std::pair<const char*, std::string> rows[] = {
        {"not RSA", ecPem},
        {"not PEM", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQ"},
        {"PEM of no key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
    };
    for (const auto& row : rows) {
        const std::string name = row.first;
        SCOPED_TRACE(name);
        KeyFile(row.second);
        InService([&] {
            for (int i = 0; i < 2; i++) {
                CNotifyPush* a = PushAndWait(FcmNotice("bad-key-" + name, "S", "N", 0x80));
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(a->Count().dropped, uint64_t(i + 1));
            }
            ASSERT_NE(FirstPushAgent()->TokenSource(), nullptr);
            EXPECT_TRUE(FirstPushAgent()->TokenSource()->KeyRefused());
            CNotifyPush* a = PushAndWait(FcmNotice("legacy-after-bad-key", "S", "N", 0));
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->Count().sent, 1u);
            a = PushAndWait(FcmNotice("badge-only", "", "", 0x80));
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->Count().dropped, 3u);
        });
        EXPECT_TRUE(server.Records("\"route\": \"token\"").empty());
        EXPECT_TRUE(server.Records("badge-only").empty());
    }
}

}  // namespace
