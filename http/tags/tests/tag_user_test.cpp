// USER keywords that read the user's profile and the login's credentials, by tables in trusted
// and untrusted templates, logged in and not (each failing row is named): the status message and
// its date, the domain, the e-mail address and aliases, disk values, and the login's digest,
// challenge, ticket and server ticket. The credentials reach only a trusted template of a logged-in
// request, and their values never reach the log.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "http/url_parser.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_client.h"
#include "mime/name_maps.h"
#include "mime/name_trans.h"
#include "tag_items.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_console.h"
#include "zp/zp_date.h"
#include "zp/zp_log.h"

namespace tag_user_test {

struct UserRow {
    const char* tag;
    const char* want;
};

// A session whose core server hands out a login ticket (or refuses to).
class TicketSession : public CICHTTP {
  public:
    ZPErr CoreLoginTicket(char* buffer, size_t size) override {
        if (ticketError) return ticketError;
        snprintf(buffer, size, "%s", ticket.c_str());
        return 0;
    }
    std::string ticket = "tk/a+b=c&d e";
    ZPErr ticketError = 0;
};

// The configuration name translation reads: the primary domain and site.
class NameConfig : public ZPConfigSource {
  public:
    bool GetShort(CCfgLoader*, int16_t*, int16_t, int16_t, int32_t) override { return false; }
    bool GetString(CCfgLoader*, char* buf, size_t size, int16_t form, int16_t field, int32_t) override {
        const char* v = form != kCfgFormMain       ? nullptr
                        : field == kCfgMailDomain ? "demo.example"
                        : field == kCfgHostName   ? "mail.demo.example"
                                                  : nullptr;
        if (!v || !buf) return false;
        if (size) snprintf(buf, size, "%s", v);
        return true;
    }
};

class TagUser : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        HTTPInstallTags();
        item = tagtest::Item("Report", 1);
        savedConfig = ZPGetConfigSource();
        savedNames = NameTransConfig();
        ZPSetConfigSource(&names);
        ClearNameMaps();
        SetNameTransSiteName("Demo Site");
        LoadNameTranslationConfig();
        for (const char* l : {"G\tDemo Site\tdemo.example", "A\tDemo User\tdemo\tDemo Site\t1001\t1"})
            ASSERT_EQ(NameSyncLine(l, false), 0) << l;
        ASSERT_EQ(NameSyncEnd(), 0);
    }
    void TearDown() override {
        s.SetConnection(nullptr);
        delete conn;
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
        ClearNameMaps();
        SetNameTransSiteName("");
        NameTransConfigMutable() = savedNames;
        ZPSetConfigSource(savedConfig);
    }
    std::string Run(const std::string& text, bool trusted) {
        return tagtest::RunText(s, text, LegacyListTagTable, &item, trusted ? 1 : 0);
    }
    void Table(const std::vector<UserRow>& rows, bool trusted) {
        for (const UserRow& r : rows)
            EXPECT_EQ(Run(r.tag, trusted), r.want) << "row: " << r.tag << (trusted ? "" : " (untrusted)");
    }
    // A connection the test owns, with a profile; logged in as demo when asked.
    void Connect(bool loggedIn) {
        conn = new CICMGConnObject(-1);
        conn->fState = kConnLoggedIn;
        conn->CreateSysProfileObject(nullptr);
        s.SetConnection(conn);
        s.isUserLogin = loggedIn ? 1 : 0;
        s.userLoggedIn = loggedIn ? 1 : 0;
        snprintf(s.userID, sizeof s.userID, "demo");
        snprintf(s.fullName, sizeof s.fullName, "Demo User");
    }
    void Text(int16_t field, const std::string& text) {
        FieldValue v{};
        SetFieldValueString(&v, text.data(), text.size(), field, -1);
        Put(&v);
    }
    void Number(int16_t field, int32_t number) {
        FieldValue v{};
        SetFieldValueLong(&v, number, field, -1);
        Put(&v);
    }
    void Put(FieldValue* v) {
        FieldList* fields = &conn->GetSysProfileObject()->Fields;
        RemoveFieldValue(fields, v->fieldID, -1);
        AddFieldValue(fields, v);
        ClearFieldValue(v);
    }
    TicketSession s;
    MLItem item;
    CICMGConnObject* conn = nullptr;
    NameConfig names;
    ZPConfigSource* savedConfig = nullptr;
    NameTransSettings savedNames{};
};

// The status message answers in any template and any login state; the domain only while logged
// in. Each print form of a profile text, on a text that needs encoding or escaping.
TEST_F(TagUser, ProfileTextsAndTheirForms) {
    Connect(true);
    Text(7020, "Back <soon> & later");
    Text(7026, "Dom\"ain<1>");
    std::vector<UserRow> rows = {
        {"<X-MG-USER StatusMessage>", "Back &lt;soon&gt; &amp; later"},
        {"<X-MG-USER statusmessage STRING>", "Back &lt;soon&gt; &amp; later"},
        {"<X-MG-USER StatusMessage whatever>", "Back &lt;soon&gt; &amp; later"},
        {"<X-MG-USER StatusMessage EXISTS>", "1"},
        {"<X-MG-USER StatusMessage LENGTH>", "19"},
        {"<X-MG-USER StatusMessage LITERALSTRING>", "Back <soon> & later"},
        {"<X-MG-USER ThornmereDomain>", "Dom&quot;ain&lt;1&gt;"},
        {"<X-MG-USER ThornmereDomain EXISTS>", "1"},
        {"<X-MG-USER ThornmereDomain LENGTH>", "10"},
        {"<X-MG-USER ThornmereDomain LITERALSTRING>", "Dom\"ain<1>"},
    };
    Table(rows, true);
    Table(rows, false);
    // As a script's string: the escape characters once or twice, and never an angle bracket that
    // could end the script.
    Text(7020, "It's");
    Table({{"<X-MG-USER StatusMessage ESCAPED>", "It\\'s"}, {"<X-MG-USER StatusMessage ESCAPED2>", "It\\\\\\'s"}}, true);
    Text(7020, "a</script>");
    std::string escaped = Run("<X-MG-USER StatusMessage ESCAPED>", true);
    EXPECT_EQ(escaped.find('<'), std::string::npos) << escaped;
    // Absent and empty texts.
    Text(7020, "");
    Table({{"<X-MG-USER StatusMessage EXISTS>", "0"}, {"<X-MG-USER StatusMessage LENGTH>", "0"},
           {"<X-MG-USER StatusMessage>", ""}, {"<X-MG-USER ThornmereDomain EXISTS>", "1"}},
          true);
    RemoveFieldValue(&conn->GetSysProfileObject()->Fields, 7026, -1);
    Table({{"<X-MG-USER ThornmereDomain EXISTS>", "0"}, {"<X-MG-USER ThornmereDomain LENGTH>", "0"}}, true);
    // A text longer than a field's inline area is read whole, and cut at 255 bytes.
    std::string longText(300, 'x');
    Text(7020, longText);
    Table({{"<X-MG-USER StatusMessage LENGTH>", "255"}}, true);
    EXPECT_EQ(Run("<X-MG-USER StatusMessage>", true), longText.substr(0, 255));
    // Not logged in: the status message still answers, the domain does not.
    s.isUserLogin = 0;
    Text(7026, "d");
    Text(7020, "Away");
    Table({{"<X-MG-USER StatusMessage>", "Away"}, {"<X-MG-USER ThornmereDomain>", ""},
           {"<X-MG-USER ThornmereDomain EXISTS>", ""}},
          true);
}

TEST_F(TagUser, StatusMessageDate) {
    Connect(true);
    ZPDateTimeRec rec{};
    rec.year = 2026;
    rec.month = 10;
    rec.day = 25;
    rec.hour = 2;
    rec.minute = 30;
    ZPSeconds date = 0;
    ASSERT_TRUE(ZPDateToSeconds(&rec, &date));
    Number(7024, int32_t(date));
    std::string number = std::to_string(uint32_t(date));
    std::vector<UserRow> rows = {
        {"<X-MG-USER StatusMessageDate>", number.c_str()},
        {"<X-MG-USER StatusMessageDate NUMBER>", number.c_str()},
        // The user's zone 0: no conversion; the date at the autumn change of many zones.
        {"<X-MG-USER StatusMessageDate \"%Y-%m-%d %H:%M\">", "2026-10-25 02:30"},
    };
    Table(rows, true);
    Table(rows, false);
    RemoveFieldValue(&conn->GetSysProfileObject()->Fields, 7024, -1);
    Table({{"<X-MG-USER StatusMessageDate>", "0"}}, true);
}

// The aliases of the profile (";"-separated) by count and index; without an entry, the address the
// directory gives the user's name.
TEST_F(TagUser, AddressesAndAliases) {
    Connect(true);
    Table({{"<X-MG-USER Address>", "demo@demo.example"}, {"<X-MG-USER Address COUNT>", "1"},
           {"<X-MG-USER Address ALIAS[0]>", "demo@demo.example"}},
          true);
    Text(8075, "a@x.example;b<i>@x.example;c@x.example");
    std::vector<UserRow> rows = {
        {"<X-MG-USER Address COUNT>", "3"},
        {"<X-MG-USER address count>", "3"},
        {"<X-MG-USER Address ALIAS[0]>", "a@x.example"},
        {"<X-MG-USER Address ALIAS[1]>", "b&lt;i&gt;@x.example"},
        {"<X-MG-USER Address ALIAS[2]>", "c@x.example"},
        {"<X-MG-USER Address ALIAS[x]>", "a@x.example"},  // not a number: 0
        {"<X-MG-USER Address ALIAS[3]>", "demo@demo.example"},
        {"<X-MG-USER Address ALIAS[-1]>", "demo@demo.example"},
        {"<X-MG-USER Address>", "demo@demo.example"},
        {"<X-MG-USER Address other>", "demo@demo.example"},
    };
    Table(rows, true);
    Table(rows, false);
    // Present but empty: one (empty) alias.
    Text(8075, "");
    Table({{"<X-MG-USER Address COUNT>", "1"}}, true);
    // A name the directory does not know gets the default alias; one with 8-bit characters has its
    // local part as encoded words.
    RemoveFieldValue(&conn->GetSysProfileObject()->Fields, 8075, -1);
    snprintf(s.fullName, sizeof s.fullName, "New Person");
    Table({{"<X-MG-USER Address>", "New_Person@demo.example"}}, true);
    // (The name is in the server's code page, Windows-1252 here.)
    snprintf(s.fullName, sizeof s.fullName, "Zo\xeb Li");
    std::string encoded = Run("<X-MG-USER Address>", true);
    EXPECT_TRUE(std::regex_match(encoded, std::regex(R"(=\?[-A-Za-z0-9]+\?[BbQq]\?[^?]+\?=@demo\.example)"))) << encoded;
    for (unsigned char c : encoded) EXPECT_LT(c, 0x80) << encoded;
    // Not logged in: no address.
    s.isUserLogin = 0;
    Table({{"<X-MG-USER Address>", ""}, {"<X-MG-USER Address COUNT>", ""}}, true);
}

TEST_F(TagUser, DiskValues) {
    Connect(true);
    Number(7009, 1536);
    Number(7010, 2147483647);
    Table({{"<X-MG-USER DiskUse>", "1536"}, {"<X-MG-USER DiskUse SCALED>", "1.5M"},
           {"<X-MG-USER DiskUse SCALEDB>", "1.5MB"}, {"<X-MG-USER DiskQuota UNLIMITED>", "1"},
           {"<X-MG-USER DiskQuota>", "2147483647"}, {"<X-MG-USER DiskUse other>", "1536"}},
          true);
    Table({{"<X-MG-USER DiskUse>", ""}}, false);
    Number(7010, 4096);
    Table({{"<X-MG-USER DiskQuota UNLIMITED>", "0"}}, true);
    s.isUserLogin = 0;
    Table({{"<X-MG-USER DiskUse>", "0"}}, true);
}

// The login state follows what the request serves: the user's own space (1), the public web
// folder (2), a user's home page (3), another user's pages by id or name (4). The account's disk
// values answer in the user's own space only; a request not logged in as a user is 0 whatever it
// serves.
TEST_F(TagUser, LoginStatesByWhatTheRequestServes) {
    Connect(true);
    Number(7009, 1536);
    struct {
        int32_t userLogin;  // as the request handling left it
        const char* path;   // null: no parsed path
        int32_t urlSpaceVersion;
        const char* auth;
        const char* diskUse;
    } rows[] = {
        {1, nullptr, 2, "1", "1536"},
        {1, "/DAV/", 2, "1", "1536"},
        {1, "/Login/DAV/", 2, "1", "1536"},
        {2, "/__WWW/docs/", 2, "2", "0"},
        {3, "/~demo/", 2, "3", "0"},
        {1, "/__User-Home/bob/", 2, "3", "0"},
        {1, "/Login/__user-home/bob/", 2, "3", "0"},
        {1, "/User-Home/bob/", 1, "3", "0"},
        {1, "/__Open-User/bob/__HomePage/", 2, "4", "0"},
        {1, "/Login/__OPEN-USER/1001/", 2, "4", "0"},
        {1, "/Open-User/bob/", 1, "4", "0"},
        // Without the legacy URL space these are folders of the user's own.
        {1, "/Open-User/bob/", 2, "1", "1536"},
        {1, "/User-Home/", 2, "1", "1536"},
        // A segment further on does not count.
        {1, "/DAV/__Open-User/", 2, "1", "1536"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.path ? r.path : "(no path)") + " v" + std::to_string(r.urlSpaceVersion) +
                     " login " + std::to_string(r.userLogin));
        s.isUserLogin = r.userLogin;
        s.userLoggedIn = 1;
        s.settings.urlSpaceVersion = r.urlSpaceVersion;
        if (r.path) s.pURLParser = std::make_unique<CURLParser>(r.path);
        else s.pURLParser.reset();
        Table({{"<X-MG-USER AUTH>", r.auth}, {"<X-MG-USER DiskUse>", r.diskUse}, {"<X-MG-USER Name>", "Demo User"}},
              true);
        // The same request without a user's login: not logged in.
        s.userLoggedIn = 0;
        Table({{"<X-MG-USER AUTH>", "0"}, {"<X-MG-USER DiskUse>", "0"}, {"<X-MG-USER Name>", ""}}, true);
    }
    s.pURLParser.reset();
    s.settings.urlSpaceVersion = 1;
}

// The login's credentials: to a trusted template of a logged-in request only, and named, never
// shown, in the log.
TEST_F(TagUser, CredentialsOnlyToTrustedTemplatesAndNeverLogged) {
    Connect(true);
    snprintf(s.digestResponse, sizeof s.digestResponse, "d1g35tvalue");
    snprintf(s.loginKey, sizeof s.loginKey, "[0badc0de-00001234]");
    s.ticketText = "t1cketvalue";
    int savedLevel = gLogModules[kLogHTTPScript].level;
    int savedOutput = ZPConsoleGetOutput();
    gLogModules[kLogHTTPScript].level = 5;
    ZPConsoleSetOutput(1);
    testing::internal::CaptureStdout();
    std::vector<UserRow> trusted = {
        {"<X-MG-USER DIGEST>", "d1g35tvalue"},
        {"<X-MG-USER MD5Digest>", "d1g35tvalue"},
        {"<X-MG-USER CHALLENGE>", "[0badc0de-00001234]"},
        {"<X-MG-USER md5challenge>", "[0badc0de-00001234]"},
        {"<X-MG-USER TICKET>", "t1cketvalue"},
        {"<X-MG-USER REQUESTTICKET>", "tk/a+b=c&d e"},
        {"<X-MG-USER REQUESTTICKET URLESCAPE>", "tk%2Fa%2Bb=c%26d%20e"},
        {"<X-MG-USER REQUESTTICKET other>", "tk/a+b=c&d e"},
        {"<X-MG-USER Password>", ""},
    };
    Table(trusted, true);
    std::vector<UserRow> none = {
        {"<X-MG-USER DIGEST>", ""}, {"<X-MG-USER CHALLENGE>", ""}, {"<X-MG-USER TICKET>", ""},
        {"<X-MG-USER REQUESTTICKET>", ""}, {"<X-MG-USER SESSIONKEY>", ""},
    };
    Table(none, false);
    s.isUserLogin = 0;
    Table(none, true);
    Table(none, false);
    std::string log = testing::internal::GetCapturedStdout();
    ZPConsoleSetOutput(savedOutput);
    gLogModules[kLogHTTPScript].level = savedLevel;
    EXPECT_NE(log.find("GetUserData: MD5Digest"), std::string::npos) << log;
    EXPECT_NE(log.find("GetUserData: RequestTicket (URLESCAPE)"), std::string::npos) << log;
    for (const char* secret : {"d1g35tvalue", "0badc0de", "t1cketvalue", "tk/a", "tk%2F"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
    // A core server that gives no ticket: an empty one.
    s.isUserLogin = 1;
    s.ticketError = 1002;
    Table({{"<X-MG-USER REQUESTTICKET>", ""}, {"<X-MG-USER REQUESTTICKET URLESCAPE>", ""}}, true);
}

}  // namespace tag_user_test
