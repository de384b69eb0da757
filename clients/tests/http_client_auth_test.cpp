// Authentication of the outbound HTTP client: the challenge it chooses among those of a
// WWW-Authenticate value, the parameters it reads from Authentication-Info, and the runs that
// challenges decide (a refused password, a nonce that keeps going stale, a server that closes
// after every challenge, Basic on a plain connection, a challenge from another origin). The digests
// themselves are checked against Python's hashlib by http_client_auth_test.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/http_client.h"
#include "clients/http_client_auth.h"
#include "http_script_server.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"
#include "zp/zp_worker.h"

namespace {

TEST(HTTPChallenge, TheChosenChallengeOfAValue) {
    const std::string longNonce(8192, 'n');
    std::string hundred = "Digest realm=\"r\", nonce=\"n\"";
    for (int i = 0; i < 100; i++) hundred += ", p" + std::to_string(i) + "=\"v\"";
    const struct Row {
        const char* name;
        std::string value;
        int32_t policy;
        bool chosen;
        uint16_t flags;
        const char* realm;
        const char* nonce;
        const char* opaque;
        bool stale;
    } rows[] = {
        {"Basic, then Digest without algorithm or qop", "Basic realm=\"b\", Digest realm=\"r\", nonce=\"n1\"", -1, true, kAuthMD5, "r", "n1", "", false},
        {"Basic alone", "Basic realm=\"site\"", -1, true, kAuthBasic, "site", "", "", false},
        {"Basic refused by the policy", "Basic realm=\"site\"", 1, false, 0, "", "", "", false},
        {"Basic under policy 0", "Basic realm=\"site\"", 0, true, kAuthBasic, "site", "", "", false},
        {"qop auth", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", -1, true, kAuthMD5 | kAuthQopAuth, "r", "n", "", false},
        {"qop auth and auth-int", "Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\", opaque=\"o\"", -1, true,
         kAuthMD5 | kAuthQopAuth | kAuthQopAuthInt, "r", "n", "o", false},
        {"MD5 and SHA1 choose SHA1", "Digest realm=\"r\", nonce=\"m\", algorithm=MD5, Digest realm=\"r\", nonce=\"s\", algorithm=SHA1",
         -1, true, kAuthSHA1, "r", "s", "", false},
        {"MD5-sess and MD5 choose MD5", "Digest realm=\"r\", nonce=\"a\", algorithm=MD5-sess, Digest realm=\"r\", nonce=\"b\", algorithm=MD5",
         -1, true, kAuthMD5, "r", "b", "", false},
        {"qop beats no qop", "Digest realm=\"r\", nonce=\"a\", algorithm=SHA1, Digest realm=\"r\", nonce=\"b\", qop=auth", -1, true,
         kAuthMD5 | kAuthQopAuth, "r", "b", "", false},
        {"an empty algorithm reads as MD5", "Digest realm=\"r\", nonce=\"n\", algorithm=\"\"", -1, true, kAuthMD5, "r", "n", "", false},
        {"SHA1-sess", "Digest realm=\"r\", nonce=\"n\", algorithm=\"SHA1-sess\", qop=auth", -1, true,
         kAuthSHA1 | kAuthSess | kAuthQopAuth, "r", "n", "", false},
        {"a later algorithm: SHA1 replaces MD5", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5, algorithm=SHA1", -1, true, kAuthSHA1,
         "r", "n", "", false},
        {"a later algorithm: MD5 does not replace SHA1", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA1, algorithm=MD5", -1, true,
         kAuthSHA1, "r", "n", "", false},
        {"an unknown algorithm is not answered", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", -1, false, 0, "", "", "", false},
        {"an unknown algorithm beside a known one", "Digest realm=\"r\", nonce=\"a\", algorithm=SHA-512-256, Digest realm=\"r\", nonce=\"b\"",
         -1, true, kAuthMD5, "r", "b", "", false},
        {"another scheme between two", "Basic realm=\"b\", Negotiate abc==, NTLM, Digest realm=\"r\", nonce=\"n\"", -1, true, kAuthMD5,
         "r", "n", "", false},
        {"only schemes the client does not know", "Negotiate, NTLM TlRMTVNTUAAB", -1, false, 0, "", "", "", false},
        {"unquoted parameters", "Digest realm=r, nonce=abc, qop=auth", -1, true, kAuthMD5 | kAuthQopAuth, "r", "abc", "", false},
        {"the first of a repeated parameter", "Digest realm=\"one\", realm=\"two\", nonce=\"n\"", -1, true, kAuthMD5, "one", "n", "",
         false},
        {"an escaped quote", "Digest realm=\"a\\\"b\", nonce=\"n\"", -1, true, kAuthMD5, "a\"b", "n", "", false},
        {"a nonce without its closing quote", "Digest realm=\"r\", nonce=\"open", -1, false, 0, "", "", "", false},
        {"no realm", "Digest nonce=\"n\"", -1, false, 0, "", "", "", false},
        {"a nonce of 8 KB", "Digest realm=\"r\", nonce=\"" + longNonce + "\"", -1, false, 0, "", "", "", false},
        {"100 parameters", hundred, -1, true, kAuthMD5, "r", "n", "", false},
        {"stale", "Digest realm=\"r\", nonce=\"n\", stale=TRUE", -1, true, kAuthMD5, "r", "n", "", true},
        {"commas and blanks only", " , ,, ", -1, false, 0, "", "", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HTTPAuthChallenge c;
        EXPECT_EQ(HTTPChooseChallenge(row.value.c_str(), row.policy, &c), row.chosen);
        EXPECT_EQ(c.flags, row.flags);
        EXPECT_EQ(c.realm, row.realm);
        EXPECT_EQ(c.nonce, row.nonce);
        EXPECT_EQ(c.opaque, row.opaque);
        EXPECT_EQ(c.stale, row.stale);
    }
    HTTPAuthChallenge c;
    EXPECT_TRUE(HTTPChooseChallenge(nullptr, -1, &c));  // no challenge at all: Basic
    EXPECT_EQ(c.flags, kAuthBasic);
    EXPECT_FALSE(HTTPChooseChallenge(nullptr, 1, &c));
}

TEST(HTTPChallenge, AuthenticationInfoParameters) {
    HTTPAuthInfo i;
    ASSERT_TRUE(HTTPReadAuthenticationInfo("qop=auth, rspauth=\"ABCdef\", cnonce=\"[1:2]\", nc=0000000a, nextnonce=\"next\"", &i));
    EXPECT_TRUE(i.hasQop && i.qopKnown && i.hasRspAuth && i.hasCNonce && i.hasNC && i.ncValid && i.hasNextNonce);
    EXPECT_EQ(i.rspAuth, "ABCdef");
    EXPECT_EQ(i.cnonce, "[1:2]");
    EXPECT_EQ(i.nc, 10u);
    EXPECT_EQ(i.nextNonce, "next");
    ASSERT_TRUE(HTTPReadAuthenticationInfo("qop=auth-conf", &i));
    EXPECT_FALSE(i.qopKnown);
    ASSERT_TRUE(HTTPReadAuthenticationInfo("nc=123456789", &i));
    EXPECT_FALSE(i.ncValid);
    ASSERT_TRUE(HTTPReadAuthenticationInfo("nc=zz", &i));
    EXPECT_FALSE(i.ncValid);
    EXPECT_FALSE(HTTPReadAuthenticationInfo("", &i));
}

class HTTPAuthRun : public testing::Test {
  protected:
    void SetUp() override { TCPConnInit(nullptr); }
    void TearDown() override { TCPConnEnd(); }
    static ZPErr Run(CHTTPClient& c) {
        ZPErr r = -1;
        tk::RunInKernel([&] { r = c.RunRequestsInline(false); });
        return r;
    }
};

std::string Challenge(const std::string& value, const std::string& more = "") {
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + value + "\r\nContent-Length: 0\r\n" + more + "\r\n";
}
const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string kDigest = "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"";

TEST_F(HTTPAuthRun, WhatAChallengeEndsIn) {
    const struct Row {
        const char* name;
        std::vector<hs::Answer> answers;
        const char* user;  // null: no credentials
        int32_t policy;
        ZPErr result;
        int32_t status;
        size_t requests;   // the server received
        int accepts;
    } rows[] = {
        {"answered", {hs::Keep(Challenge(kDigest)), hs::Keep(kOK)}, "demo", -1, 0, 200, 2, 1},
        {"a wrong password is tried once", {hs::Keep(Challenge(kDigest)), hs::Keep(Challenge(kDigest)), hs::Keep(kOK)}, "demo", -1,
         kHTTPClnAuthFailed, 401, 2, 1},
        {"a nonce that keeps going stale", {hs::Keep(Challenge(kDigest)), hs::Keep(Challenge(kDigest + ", stale=true")),
          hs::Keep(Challenge(kDigest + ", stale=true")), hs::Keep(Challenge(kDigest + ", stale=true")), hs::Keep(kOK)},
         "demo", -1, kHTTPClnAuthFailed, 401, 3, 1},
        {"a server that closes after every challenge",
         {hs::Closing(Challenge(kDigest, "Connection: close\r\n")), hs::Closing(Challenge(kDigest + ", stale=true", "Connection: close\r\n")),
          hs::Closing(Challenge(kDigest + ", stale=true", "Connection: close\r\n")),
          hs::Closing(Challenge(kDigest + ", stale=true", "Connection: close\r\n")), hs::Keep(kOK)},
         "demo", -1, kHTTPClnAuthFailed, 401, 3, 3},
        {"no credentials", {hs::Keep(Challenge(kDigest)), hs::Keep(kOK)}, nullptr, -1, kHTTPClnAuthFailed, 401, 1, 1},
        // The challenge went into the history; the repeated request was never sent.
        {"Basic on a plain connection", {hs::Keep(Challenge("Basic realm=\"b\"")), hs::Keep(kOK)}, "demo", -1, kHTTPClnBasicRefused,
         0, 1, 1},
        {"Basic allowed on any connection", {hs::Keep(Challenge("Basic realm=\"b\"")), hs::Keep(kOK)}, "demo", 0, 0, 200, 2, 1},
        {"Basic never chosen", {hs::Keep(Challenge("Basic realm=\"b\"")), hs::Keep(kOK)}, "demo", 1, kHTTPClnAuthFailed, 401, 1, 1},
        {"a 403 without a challenge is an answer", {hs::Keep("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")}, "demo", -1, 0,
         403, 1, 1},
        {"a 403 with one is answered", {hs::Keep("HTTP/1.1 403 Forbidden\r\nWWW-Authenticate: " + kDigest + "\r\nContent-Length: 0\r\n\r\n"),
                                        hs::Keep(kOK)},
         "demo", -1, 0, 200, 2, 1},
        {"a wrong rspauth", {hs::Keep(Challenge(kDigest)),
                             hs::Keep("HTTP/1.1 200 OK\r\nAuthentication-Info: rspauth=\"00000000000000000000000000000000\"\r\n"
                                      "Content-Length: 0\r\n\r\n")},
         "demo", -1, kHTTPClnAuthInfo, 200, 2, 1},
        {"a wrong nonce count", {hs::Keep(Challenge(kDigest)),
                                 hs::Keep("HTTP/1.1 200 OK\r\nAuthentication-Info: qop=auth, nc=00000009, rspauth=\"x\"\r\n"
                                          "Content-Length: 0\r\n\r\n")},
         "demo", -1, kHTTPClnAuthInfo, 200, 2, 1},
        {"qop without rspauth", {hs::Keep(Challenge(kDigest)),
                                 hs::Keep("HTTP/1.1 200 OK\r\nAuthentication-Info: qop=auth\r\nContent-Length: 0\r\n\r\n")},
         "demo", -1, kHTTPClnAuthInfo, 200, 2, 1},
        {"a nextnonce alone", {hs::Keep(Challenge(kDigest)),
                               hs::Keep("HTTP/1.1 200 OK\r\nAuthentication-Info: nextnonce=\"n2\"\r\nContent-Length: 0\r\n\r\n")},
         "demo", -1, 0, 200, 2, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hs::ScriptServer server(row.answers);
        CHTTPClient c;
        if (row.user) c.SetCredentials(row.user, "demo-pass", row.policy);
        int32_t id = c.AddGetRequest(server.URL("/p").c_str());
        ASSERT_EQ(Run(c), 0);
        HTTPClientRequest* q = c.FindRequest(id);
        EXPECT_EQ(q->result, row.result);
        EXPECT_EQ(q->response.status, row.status);
        EXPECT_EQ(server.Requests().size(), row.requests);
        EXPECT_EQ(server.Accepts(), row.accepts);
        // The first request never carries credentials; an answered challenge is in the history.
        EXPECT_EQ(server.Request(0).find("Authorization"), std::string::npos);
        if (row.requests > 1) EXPECT_NE(server.Request(1).find("\r\nAuthorization: "), std::string::npos) << server.Request(1);
    }
}

TEST_F(HTTPAuthRun, BasicRefusedOnAPlainConnectionRefusesTheClientsLaterRequestsToo) {
    hs::ScriptServer server({hs::Keep(Challenge("Basic realm=\"b\"")), hs::Keep(kOK)});
    CHTTPClient c;
    c.SetCredentials("demo", "demo-pass", -1);
    int32_t a = c.AddGetRequest(server.URL("/a").c_str());
    int32_t b = c.AddGetRequest("/b");
    ASSERT_EQ(Run(c), 0);
    EXPECT_EQ(c.FindRequest(a)->result, kHTTPClnBasicRefused);
    EXPECT_EQ(c.FindRequest(b)->result, kHTTPClnBasicRefused);
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(HTTPAuthRun, ABasicLineCarriesTheCredentialsInBase64) {
    hs::ScriptServer server({hs::Keep(Challenge("Basic realm=\"b\"")), hs::Keep(kOK)});
    CHTTPClient c;
    c.SetCredentials("demo", "demo-pass", 0);
    // A URL may name the user the client has.
    int32_t id = c.AddGetRequest(("http://DEMO@127.0.0.1:" + std::to_string(server.Port()) + "/").c_str());
    ASSERT_EQ(Run(c), 0);
    EXPECT_EQ(c.FindRequest(id)->result, 0);
    EXPECT_NE(server.Request(1).find("\r\nAuthorization: Basic ZGVtbzpkZW1vLXBhc3M=\r\n"), std::string::npos) << server.Request(1);
    EXPECT_EQ(c.FindRequest(id)->response.HistoryCount(), 1);
}

TEST_F(HTTPAuthRun, AChallengeOfAnotherOriginIsNotAnswered) {
    hs::ScriptServer other({hs::Keep(Challenge(kDigest)), hs::Keep(kOK)});
    hs::ScriptServer home({hs::Keep("HTTP/1.1 302 Found\r\nLocation: " + other.URL("/x") + "\r\nContent-Length: 0\r\n\r\n")});
    CHTTPClient c;
    c.SetCredentials("demo", "demo-pass", 0);
    int32_t id = c.AddGetRequest(home.URL("/").c_str());
    ASSERT_EQ(Run(c), 0);
    EXPECT_EQ(c.FindRequest(id)->result, kHTTPClnAuthFailed);
    EXPECT_EQ(other.Requests().size(), 1u);
    EXPECT_EQ(other.Request(0).find("Authorization"), std::string::npos);
}

TEST_F(HTTPAuthRun, AuthIntCannotDigestABodyMadeWhileItIsSent) {
    hs::ScriptServer server({hs::Keep(Challenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"")), hs::Keep(kOK)});
    CHTTPClient c;
    c.SetCredentials("demo", "demo-pass", -1);
    int32_t id = c.AddPutStreamRequest(server.URL("/f").c_str(), "text/plain",
                                       [](const void** d, size_t* n, void*) {
                                           *d = nullptr;
                                           *n = 0;
                                           return false;
                                       },
                                       nullptr);
    ASSERT_EQ(Run(c), 0);
    EXPECT_EQ(c.FindRequest(id)->result, kHTTPClnAuthIntStream);
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(HTTPAuthRun, ClientNoncesComeFromTheSecureSourceAndDiffer) {
    CHTTPClient c;
    std::string a = c.MakeClientNonce(), b = c.MakeClientNonce();
    EXPECT_EQ(a.size(), 19u);
    EXPECT_EQ(a[0], '[');
    EXPECT_EQ(a[9], ':');
    EXPECT_EQ(a[18], ']');
    EXPECT_NE(a.substr(1, 8), b.substr(1, 8));
}

TEST(HTTPCredentials, TextsWithLineEndsAreRefused) {
    CHTTPClient c;
    EXPECT_FALSE(c.SetCredentials("demo\r\nX: y", "p", 0));
    EXPECT_STREQ(c.GetUserName(), "");
    EXPECT_FALSE(c.SetCredentials("demo", "p\n", 0));
    EXPECT_TRUE(c.SetCredentials("de\"mo", "p", 0));
    EXPECT_STREQ(c.GetUserName(), "de\"mo");
}

}  // namespace
