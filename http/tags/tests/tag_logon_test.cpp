// LOGON, LOGOFF, GET-AUTH-CHALLENGE and LOGIN in templates, without a core server: which
// arguments a LOGON takes, that a challenge serves one LOGON only and only when this server made
// it, what a refused log-on leaves in the page's variables, LOGOFF without credentials, and the
// bound of the challenges that page views make. The log-on against the core server itself is
// driven end to end by http_tags_logon_test.py.
#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "http/auth/web_sessions.h"
#include "http/http_session.h"
#include "http/tags/tag_logon.h"
#include "http/tags/tag_run.h"
#include "http/url_parser.h"
#include "inetcli/inet_client.h"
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

// The log-on step of action tags, run by a tag of a test page: its code and the path it took.
struct ActionStep {
    static inline bool report = false;
    static inline size_t pathSize = 64;
    static inline std::string path;
    static const char* Run(CICHTTP& s, const TemplateRecord& record, int32_t* cursor, uint8_t, MLItem*) {
        std::vector<char> buffer(pathSize + 1, 0);
        ZPErr r = TagActionLogonOpen(s, record, cursor, buffer.data(), pathSize, report);
        path = buffer.data();
        static std::string text;
        text = std::to_string(r);
        return text.c_str();
    }
};

// The credentials argument: a ticket with its user id (bare or as AUTH= in quotes) is taken, a
// malformed or overlong one refused before the path is read; any other text is the session key
// unless the request's cookie names another. Without a source of credentials: 1010.
TEST_F(TagLogon, ActionLogonCredentials) {
    TemplateSetTagRunner(&ActionStep::Run);
    struct Case {
        const char* args;
        const char* cookie;  // the request's Cookie header (null: none)
        const char* auth;    // its Authorization header (null: none)
        const char* ticket;  // the ticket and user id taken
        const char* user;
        const char* key;     // the session key it holds after
        const char* path;    // the path taken (none after a refused ticket)
    } cases[] = {
        {"AUTH='ticket:T0k3n,userid:demo'", nullptr, nullptr, "T0k3n", "demo", "", "/Mail/"},
        {"auth=\"ticket:T0k3n,userid:Demo User\"", nullptr, nullptr, "T0k3n", "Demo User", "", "/Mail/"},
        {"AUTH='ticket:T0k3n,userid:demo\"", nullptr, nullptr, "", "", "'ticket:T0k3n,userid:demo\"", "/Mail/"},
        {"TICKET:abc,userid:demo", nullptr, nullptr, "abc", "demo", "", "/Mail/"},
        {"ticket:abc,UserID:demo", nullptr, nullptr, "", "", "", ""},  // ",userid:" exactly
        {"ticket:abc", nullptr, nullptr, "", "", "", ""},
        {"00000000", nullptr, nullptr, "", "", "00000000", "/Mail/"},
        {"00000000", nullptr, "Basic Og==", "", "", "00000000", "/Mail/"},
        {"00000000", "mgisac=00000000", "Basic Og==", "", "", "00000000", "/Mail/"},
        {"", nullptr, nullptr, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        s.reqHeaders.Clear();
        if (c.cookie) s.reqHeaders.Set("cookie", c.cookie);
        if (c.auth) s.reqHeaders.Set("authorization", c.auth);
        for (bool report : {false, true}) {
            s.authCookie[0] = 0;
            s.ticketText = "old";
            snprintf(s.userID, sizeof s.userID, "old");
            ActionStep::report = report;
            s.templateVars.SetVar("a", c.args);
            EXPECT_EQ(Run(*c.args ? "<X-MG-LOGON $a /Mail/>" : "<X-MG-LOGON>"), "1010") << "report " << report;
            EXPECT_EQ(s.ticketText, c.ticket);
            EXPECT_STREQ(s.userID, c.user);
            EXPECT_STREQ(s.authCookie, c.key);
            EXPECT_EQ(ActionStep::path, c.path);
        }
    }
    // A ticket of 1023 characters is taken; of 1024 refused.
    for (size_t n : {size_t(1023), size_t(1024)}) {
        s.ticketText.clear();
        s.templateVars.SetVar("a", ("ticket:" + std::string(n, 't') + ",userid:demo").c_str());
        EXPECT_EQ(Run("<X-MG-LOGON $a /x>"), "1010");
        EXPECT_EQ(s.ticketText.size(), n == 1023 ? n : 0u) << n;
    }
}

// Credential readers that note which source was chosen and answer a code of the test's choice.
struct NotingReaders : HTTPCredentialReaders {
    ZPErr AuthHeader(CICHTTP&) override { return Note("header"); }
    ZPErr URLArguments(CICHTTP&) override { return Note("arguments"); }
    ZPErr AuthCookie(CICHTTP& s) override { return Note(std::string("cookie ") + s.authCookie); }
    ZPErr LoginKeyHash(CICHTTP&) override { return Note("login path"); }
    ZPErr Referrer(CICHTTP&) override { return Note("referrer"); }
    ZPErr Note(const std::string& source) {
        chosen = source;
        return code;
    }
    std::string chosen;
    ZPErr code = 0;
};

// The source of the caller's credentials, the first that applies and that the site allows: an
// Authorization header (not an empty Basic one), the session key (the request's cookie before the
// argument's; "00000000" is none), the URL arguments. A reader's refusal is 1010 for an action,
// its own code with the report flag; accepted credentials go on to the log-on (no core server
// here: 1201) with the path as the connection's full path, cut to the caller's buffer.
TEST_F(TagLogon, ActionLogonChoosesTheSource) {
    TemplateSetTagRunner(&ActionStep::Run);
    HTTPCredentialReaders* saved = HTTPGetCredentialReaders();
    NotingReaders readers;
    HTTPSetCredentialReaders(&readers);
    struct Case {
        const char* key;     // the credentials argument
        const char* cookie;  // the request's headers (null: none)
        const char* auth;
        const char* query;   // its URL arguments
        uint32_t modes;      // the site's authentication modes
        const char* chosen;  // the reader called ("": none)
    } cases[] = {
        {"0123456789ABCDEF", nullptr, "Basic ZGVtbzp4", nullptr, 0xFFFFFFFF, "header"},
        {"0123456789ABCDEF", nullptr, "Basic ZGVtbzp4", nullptr, 0x800, "cookie 0123456789ABCDEF"},
        {"0123456789ABCDEF", nullptr, "Basic Og==", nullptr, 0xFFFFFFFF, "cookie 0123456789ABCDEF"},
        {"0123456789ABCDEF", "a=1; mgisac=FEDCBA9876543210", nullptr, nullptr, 0xFFFFFFFF, "cookie FEDCBA9876543210"},
        {"00000000", nullptr, nullptr, "userid=demo", 0xFFFFFFFF, "arguments"},
        {"00000000", nullptr, nullptr, "MGTICKET=x", 0x4, "arguments"},
        {"00000000", nullptr, nullptr, "skey=x", 0xFFFFFFFF, ""},  // only LOGOFF reads a key argument
        {"00000000", nullptr, nullptr, "userid=demo", 0x800, ""},
        {"0123456789ABCDEF", nullptr, nullptr, nullptr, 0x400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + (c.cookie ? c.cookie : "") + " " + (c.auth ? c.auth : "") + " " +
                     (c.query ? c.query : ""));
        s.reqHeaders.Clear();
        if (c.cookie) s.reqHeaders.Set("cookie", c.cookie);
        if (c.auth) s.reqHeaders.Set("authorization", c.auth);
        s.pURLArgs.reset();
        if (c.query) {
            s.pURLArgs = std::make_unique<CURLArgList>();
            s.pURLArgs->Parse(c.query, 0);
        }
        s.settings.allowedAuthModes = c.modes;
        s.templateVars.SetVar("k", c.key);
        for (bool report : {false, true}) {
            ActionStep::report = report;
            readers.chosen.clear();
            readers.code = 1081;
            s.authCookie[0] = 0;
            std::string want = *c.chosen && report ? "1081" : "1010";
            EXPECT_EQ(Run("<X-MG-LOGON $k /Mail/Inbox/>"), want) << "report " << report;
            EXPECT_EQ(readers.chosen, c.chosen);
        }
        if (!*c.chosen) continue;
        readers.code = 0;
        s.fullHTTPPath[0] = 0;
        EXPECT_EQ(Run("<X-MG-LOGON $k /Mail/Inbox/>"), "1201");
        EXPECT_STREQ(s.fullHTTPPath, "/Mail/Inbox/");
    }
    s.reqHeaders.Clear();
    s.pURLArgs.reset();
    s.settings.allowedAuthModes = 0x800;
    readers.code = 0;
    ActionStep::pathSize = 6;
    Run("<X-MG-LOGON 0123456789ABCDEF /Mail/Inbox/>");
    EXPECT_EQ(ActionStep::path, "/Mail");
    EXPECT_STREQ(s.fullHTTPPath, "/Mail");
    ActionStep::pathSize = 64;
    HTTPSetCredentialReaders(saved);
}

TEST_F(TagLogon, LoginPrefixOfARequestNotLoggedIn) {
    EXPECT_EQ(Run("<X-MG-LOGIN>"), "/");
    EXPECT_EQ(Run("<a href=\"<X-MG-LOGIN>x\">"), "<a href=\"/x\">");
}

// A core-server session whose answers the test scripts: the pooled connect answers connectResult,
// and one that succeeds is followed by the "logged in" event; a server path opens, and the wait
// for it answers 0 when the path is one the core knows, else its "not found" (1081).
class ScriptedCore : public CICHTTP {
  public:
    ZPErr connectResult = 0;
    std::vector<std::string> knownPaths;
    std::vector<std::string> connects;                     // the users logged on
    std::vector<std::pair<int16_t, std::string>> opened;  // path type and server path of each open
    int16_t current = -1;
    std::string pending;

    ZPErr CoreConnectPooled(InetLoginInfo* r) override {
        connects.push_back(r->user ? r->user : "");
        if (connectResult) return connectResult;
        InetEvent e;
        e.code = 1;
        e.result = 0;
        events.push_back(e);
        return 0;
    }
    ZPErr CoreLoginIdle() override { return 0; }
    InetEvent CoreEvent() override {
        InetEvent e;
        e.code = kInetNoEvent;
        e.result = 0;
        if (!events.empty()) {
            e = events.front();
            events.pop_front();
        }
        return e;
    }
    bool CoreUsesConnection(const InetLoginInfo*) override { return true; }
    ZPErr CoreOpenServerPath(int16_t type, const char* path) override {
        opened.emplace_back(type, path);
        pending = path;
        return 0;
    }
    ZPErr CoreWaitForObject() override {
        for (const std::string& p : knownPaths)
            if (p == pending) {
                current = int16_t(40 + opened.size());
                return 0;
            }
        return 1081;
    }
    int16_t CoreCurrentObjID() override { return current; }

  private:
    std::deque<InetEvent> events;
};

// After the caller's credentials are accepted and the log-on succeeds, the action's path is the
// connection's path and its object is opened by its server path ("|" before each decoded segment)
// as the current object. A path the core server does not know answers its code, after the log-on
// (the connection is logged in by then); a path the parser refuses is not opened (1081); a
// refused log-on answers the core server's code and opens nothing.
TEST_F(TagLogon, ActionLogonOpensTheObjectAtItsPath) {
    TemplateSetTagRunner(&ActionStep::Run);
    HTTPCredentialReaders* saved = HTTPGetCredentialReaders();
    NotingReaders readers;
    HTTPSetCredentialReaders(&readers);
    struct Case {
        const char* path;
        ZPErr connect;            // the pooled connect's answer
        const char* result;
        const char* serverPath;   // the path opened (null: none)
        bool opened;              // an object is current after
        int32_t userLogin;        // the connection's login after
    } cases[] = {
        {"/DAV/Report", 0, "0", "|DAV|Report", true, 1},
        {"/DAV/Level%201/Report", 0, "0", "|DAV|Level 1|Report", true, 1},
        {"/DAV/Level%201/", 0, "0", "|DAV|Level 1", true, 1},
        {"/DAV/Missing", 0, "1081", "|DAV|Missing", false, 1},
        {"/Mail/Inbox/Nothing%20here", 0, "1081", "|Mail|Inbox|Nothing here", false, 1},
        {"/DAV/%3Cscript%3Ealert(1)", 0, "1081", nullptr, false, 1},
        {"/DAV/Report", 1003, "1003", nullptr, false, 0},
        {"/DAV/Report", 1201, "1201", nullptr, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " connect " + std::to_string(c.connect));
        ScriptedCore core;
        auto* mem = new CHTTPMemStream("");
        mem->Hold(true);
        core.stream.reset(mem);
        core.sndDiverted = 1;
        core.curOp = opGet;
        core.settings.allowedAuthModes = 0x800;
        core.knownPaths = {"|DAV|Report", "|DAV|Level 1|Report", "|DAV|Level 1"};
        core.connectResult = c.connect;
        core.templateVars.SetVar("p", c.path);
        ActionStep::report = false;
        readers.code = 0;
        EXPECT_EQ(tagtest::RunText(core, "<X-MG-LOGON 0123456789ABCDEF $p>", &item), c.result);
        EXPECT_EQ(readers.chosen, "cookie 0123456789ABCDEF");
        EXPECT_EQ(core.connects.size(), 1u);
        EXPECT_STREQ(core.fullHTTPPath, c.path);
        if (c.serverPath) {
            ASSERT_EQ(core.opened.size(), 1u);
            EXPECT_EQ(core.opened[0].first, 2);
            EXPECT_EQ(core.opened[0].second, c.serverPath);
        } else {
            EXPECT_TRUE(core.opened.empty());
        }
        EXPECT_EQ(core.CoreCurrentObjID() >= 0, c.opened);
        EXPECT_EQ(core.isUserLogin, c.userLogin);
        // A path taken is the connection's parsed path from then on.
        if (c.serverPath) {
            ASSERT_NE(core.pURLParser, nullptr);
            EXPECT_STREQ(core.pURLParser->ExtPath(&core, 0, core.pURLParser->SegmentCount() - 1), c.serverPath);
        }
    }
    HTTPSetCredentialReaders(saved);
}

}  // namespace
