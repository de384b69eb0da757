// Failed logins of the protocol sessions: one password tried by several mechanisms counted
// once, and the count of one connection with its log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "svc/login_guard.h"
#include "tcpconn/inet_svc.h"

namespace {

std::vector<std::string>* gLines = nullptr;

// The network layer's log lines, caught for the test.
class LoginTallyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gLines = &lines;
        InetSvcSetLogSink([](int, const char* line) { gLines->push_back(line); });
    }
    void TearDown() override {
        InetSvcSetLogSink(nullptr);
        gLines = nullptr;
    }
    std::vector<std::string> lines;
};

// One password tried by several mechanisms on one session counts once; a different password, or
// another user's, counts again. The vectors are RFC 2195's (CRAM-MD5) and RFC 1939's (APOP).
TEST(LoginAttempts, OnePasswordCountsOnceWhateverTheMechanism) {
    const char* cramChallenge = "<1896.697170952@postoffice.reston.mci.net>";
    const char* cramDigest = "b913a602c7eda7a495b4e6e7334d3890";  // of "tanstaaftanstaaf"
    const char* apopStamp = "<1896.697170952@dbc.mtview.ca.us>";
    const char* apopDigest = "c4c9334bac560ecc979e58001b3e22fb";   // of "tanstaaf"
    struct Try {
        char kind;  // 'c' clear, 'm' CRAM-MD5, 'a' APOP
        const char* user;
        const char* secret;  // the password, or the hex response
        bool counts;
    };
    const struct {
        const char* name;
        std::vector<Try> tries;
    } cases[] = {
        {"the same clear password twice",
         {{'c', "tim", "tanstaaftanstaaf", true}, {'c', "tim", "tanstaaftanstaaf", false}, {'c', "TIM", "tanstaaftanstaaf", false}}},
        {"another password, another user",
         {{'c', "tim", "one", true}, {'c', "tim", "two", true}, {'c', "bob", "one", true}, {'c', "tim", "one", false}}},
        {"CRAM-MD5, then LOGIN and PLAIN with the same password (swaks, smtplib)",
         {{'m', "tim", cramDigest, true}, {'c', "tim", "tanstaaftanstaaf", false}, {'c', "tim", "tanstaaftanstaaf", false}}},
        {"CRAM-MD5, then another password in clear",
         {{'m', "tim", cramDigest, true}, {'c', "tim", "tanstaaf", true}}},
        {"the same CRAM-MD5 response again", {{'m', "tim", cramDigest, true}, {'m', "Tim", cramDigest, false}}},
        {"a response that is no digest counts", {{'m', "tim", "not-hex!", true}, {'m', "tim", "not-hex!", true}}},
        {"APOP, then USER and PASS with the same password",
         {{'a', "mrose", apopDigest, true}, {'c', "mrose", "tanstaaf", false}, {'c', "mrose", "tanstaaftanstaaf", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginAttempts attempts;
        int i = 0;
        for (const Try& t : c.tries) {
            bool counted = t.kind == 'c'   ? attempts.NewClearFailure(t.user, t.secret)
                           : t.kind == 'm' ? attempts.NewCramMD5Failure(t.user, cramChallenge, t.secret)
                                           : attempts.NewAPOPFailure(t.user, apopStamp, t.secret);
            EXPECT_EQ(counted, t.counts) << "try " << i++;
        }
    }
    // A session that keeps guessing is remembered for its last eight passwords only.
    CLoginAttempts many;
    for (int i = 0; i < 9; i++) EXPECT_TRUE(many.NewClearFailure("tim", ("guess" + std::to_string(i)).c_str()));
    EXPECT_EQ(many.Remembered(), 8u);
    EXPECT_TRUE(many.NewClearFailure("tim", "guess0"));
    EXPECT_FALSE(many.NewClearFailure("tim", "guess8"));
}

// Failed logins of one connection: each one logged with the address and the escaped user name,
// and the limit closes the connection.
TEST_F(LoginTallyTest, CountsToTheLimitAndLogsEscapedNames) {
    InetLoginLimits saved = GetInetLoginLimits();
    InetLoginLimits limits = saved;
    limits.maxFailures = 3;
    SetInetLoginLimits(limits);
    CLoginTally tally("IMAP4", "192.0.2.7");
    EXPECT_FALSE(tally.Failed("bob"));
    EXPECT_FALSE(tally.Failed("bo\x01" "b\r\nFAKE LINE"));
    EXPECT_TRUE(tally.Failed("root"));
    tally.Succeeded("alice");
    EXPECT_EQ(tally.Failures(), 0);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "IMAP4 login of \"bob\" from 192.0.2.7 failed (1 on this connection)");
    EXPECT_EQ(lines[1].find('\r'), std::string::npos);
    EXPECT_EQ(lines[1].find('\n'), std::string::npos);
    EXPECT_EQ(lines[1].find('\x01'), std::string::npos);
    EXPECT_NE(lines[1].find("from 192.0.2.7 failed (2 on this connection)"), std::string::npos);
    EXPECT_EQ(lines[3], "IMAP4 connection from 192.0.2.7 closed after 3 failed logins (last user \"root\")");
    EXPECT_EQ(lines[4], "IMAP4 login of \"alice\" from 192.0.2.7");
    // No limit: never closes.
    limits.maxFailures = 0;
    SetInetLoginLimits(limits);
    CLoginTally open("POP3", "::1");
    for (int i = 0; i < 10; i++) EXPECT_FALSE(open.Failed("x"));
    SetInetLoginLimits(saved);
}

}  // namespace
