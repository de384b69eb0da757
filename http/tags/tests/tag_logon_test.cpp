// LOGON, LOGOFF, GET-AUTH-CHALLENGE and LOGIN in templates, without a core server: which
// arguments a LOGON takes, that a challenge serves one LOGON only and only when this server made
// it, what a refused log-on leaves in the page's variables, LOGOFF without credentials, and the
// bound of the challenges that page views make. The log-on against the core server itself is
// driven end to end by http_tags_logon_test.py.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "http/auth/web_sessions.h"
#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "tag_items.h"

namespace {

class TagLogon : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        HTTPInstallTags();
        HTTPLoggingIn().Clear();
        snprintf(s.peerAddress, sizeof s.peerAddress, "192.0.2.44");
        item = tagtest::Item("x", 1);
    }
    void TearDown() override {
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
        HTTPLoggingIn().SetLimits(kLoggingInCap, kLoggingInPerAddress);
        HTTPLoggingIn().Clear();
    }
    std::string Run(const std::string& text) { return tagtest::RunText(s, text, &item); }
    std::string Challenge() {
        std::string c = Run("<X-MG-GET-AUTH-CHALLENGE>");
        EXPECT_TRUE(std::regex_match(c, std::regex(R"(\[[0-9a-f]{8}-[0-9a-f]{8}\])"))) << c;
        return c;
    }
    const char* Var(const char* name) { return s.templateVars.GetVar(name); }
    CICHTTP s;
    MLItem item;
};

TEST_F(TagLogon, ChallengesAreNewValidAndBoundPerAddress) {
    std::string a = Challenge(), b = Challenge();
    EXPECT_NE(a, b);
    EXPECT_TRUE(HTTPLoggingIn().Check(a.c_str()));
    EXPECT_TRUE(HTTPLoggingIn().Check(b.c_str()));
    EXPECT_EQ(HTTPLoggingIn().CountFor("192.0.2.44"), 2u);
    // Page views from one address never hold more than its limit; the newest stay valid.
    HTTPLoggingIn().SetLimits(1000, 20);
    std::vector<std::string> made;
    for (int i = 0; i < 500; i++) made.push_back(Challenge());
    EXPECT_EQ(HTTPLoggingIn().CountFor("192.0.2.44"), 20u);
    EXPECT_FALSE(HTTPLoggingIn().Check(made[479].c_str()));
    EXPECT_TRUE(HTTPLoggingIn().Check(made[480].c_str()));
    EXPECT_TRUE(HTTPLoggingIn().Check(made.back().c_str()));
}

// The arguments in any order and letter case; a quoted user id loses its quotes. An accepted
// challenge is used up by the LOGON whatever its outcome (here: no core server is configured, so the pool makes no connection: 1201), and the
// outcome is in the error variables; a LOGON that misses an argument or names a challenge this
// server did not hand out (or handed out and saw used) logs on nobody and uses up nothing.
TEST_F(TagLogon, ArgumentsAndTheChallengeTheyName) {
    struct Case {
        const char* args;     // "$c" is a fresh challenge
        bool takesChallenge;  // the LOGON tried the log-on
        const char* user;     // the user id it took
    } cases[] = {
        {"USERID=demo CHALLENGE=`$c` DIGEST=0123abcd", true, "demo"},
        {"digest=0123abcd userid=\"Demo User\" challenge=`$c`", true, "Demo User"},
        {"Challenge=`$c` UserID=demo Digest=x unknown=1 other", true, "demo"},
        {"USERID=demo CHALLENGE=`$c`", false, ""},
        {"CHALLENGE=`$c` DIGEST=0123abcd", false, ""},
        {"USERID=demo DIGEST=0123abcd", false, ""},
        {"USERID= CHALLENGE=`$c` DIGEST=0123abcd", false, ""},
        {"USERID=demo CHALLENGE=[00000001-00000002] DIGEST=0123abcd", false, ""},
        {"USERID=demo CHALLENGE=\"`$c`\" DIGEST=0123abcd", false, ""},  // the quotes are part of it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        s.templateVars.Clear();
        s.userID[0] = 0;
        std::string challenge = Challenge();
        s.templateVars.SetVar("c", challenge.c_str());
        EXPECT_EQ(Run(std::string("<X-MG-LOGON ") + c.args + ">"), "");
        EXPECT_EQ(HTTPLoggingIn().Check(challenge.c_str()), !c.takesChallenge);
        EXPECT_STREQ(s.userID, c.user);
        const char* code = Var("SRVR_ERR_MGPCODE");
        EXPECT_EQ(code ? std::string(code) : "", c.takesChallenge ? "1201" : "");
        // The login fields hold no secret after the tag.
        EXPECT_STREQ(s.digestResponse, "");
        EXPECT_STREQ(s.loginKey, "");
    }
}

TEST_F(TagLogon, AChallengeServesOneLogon) {
    std::string challenge = Challenge();
    s.templateVars.SetVar("c", challenge.c_str());
    Run("<X-MG-LOGON USERID=demo CHALLENGE=`$c` DIGEST=00>");
    ASSERT_STREQ(Var("SRVR_ERR_MGPCODE"), "1201");
    s.templateVars.Clear();
    s.templateVars.SetVar("c", challenge.c_str());
    s.userID[0] = 0;
    EXPECT_EQ(Run("<X-MG-LOGON USERID=demo CHALLENGE=`$c` DIGEST=00>"), "");
    EXPECT_EQ(Var("SRVR_ERR_MGPCODE"), nullptr);
    EXPECT_STREQ(s.userID, "");
}

// LOGOFF finds no credentials in a request that carries none (an empty Basic header, the cookie
// "00000000" and a key argument of it count as none) and sets none of the login's times.
TEST_F(TagLogon, LogoffWithoutCredentials) {
    struct Case {
        const char* tag;
        const char* header;
        const char* value;
    } cases[] = {
        {"<X-MG-LOGOFF>", nullptr, nullptr},
        {"<X-MG-LOGOFF 00000000>", nullptr, nullptr},
        {"<X-MG-LOGOFF>", "authorization", "Basic Og=="},
        {"<X-MG-LOGOFF>", "cookie", "mgisac=00000000; other=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + (c.value ? c.value : ""));
        s.reqHeaders.Clear();
        s.templateVars.Clear();
        s.authCookie[0] = 0;
        if (c.header) s.reqHeaders.Set(c.header, c.value);
        EXPECT_EQ(Run(c.tag), "1010");
        for (const char* f : {"Field1013", "Field1014", "Field1015", "Field1016"}) EXPECT_EQ(Var(f), nullptr) << f;
    }
}

TEST_F(TagLogon, LoginPrefixOfARequestNotLoggedIn) {
    EXPECT_EQ(Run("<X-MG-LOGIN>"), "/");
    EXPECT_EQ(Run("<a href=\"<X-MG-LOGIN>x\">"), "<a href=\"/x\">");
}

}  // namespace
