// SERVER, SESSION and OBJECT by keyword, in trusted templates and in stored pages of users, on a
// session whose core-server connection the test owns: the login record, the system profile, the
// sites, the connection's notices and broadcasts, and open objects with their parents. The
// keywords that change state act only in trusted templates and only on a POST or with the
// session's validation key.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/http_sites.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "inetcli/inet_object.h"
#include "tag_items.h"
#include "zp/zp_endian.h"

namespace {

class FactSession : public CICHTTP {
  public:
    std::map<int16_t, int32_t> profile;
    int32_t GetSysProfileNumber(int16_t field) override {
        auto it = profile.find(field);
        return it == profile.end() ? 0 : it->second;
    }
    uint16_t CoreServerCodePage() override { return 65001; }
    // An "ITEM[" selector's ids: the item id 0x15 names the open object 21 as a whole.
    bool CoreFindByIDs(int16_t* objID, int32_t* index, int32_t, uint32_t, uint32_t, uint32_t, uint32_t sysID, uint32_t,
                       uint32_t, bool) override {
        if (sysID != 0x15) return false;
        *objID = 21;
        *index = -1;
        return true;
    }
};

struct Row {
    std::string tag;
    std::string want;
};

class Facts : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        snprintf(s.methodName, sizeof s.methodName, "GET");
        snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
        snprintf(s.localAddress, sizeof s.localAddress, "127.0.0.1");
        s.localPort = 8080;
        s.pURLArgs.reset(new CURLArgList);
        HTTPInstallTags();
        conn = new CICMGConnObject(-1);
        conn->fState = kConnLoggedIn;
        s.SetConnection(conn);
        item = tagtest::Item("Page", 1);
    }
    void TearDown() override {
        s.fCurrent = nullptr;
        for (CInetObject* o : objects) o->Release();
        s.SetConnection(nullptr);
        delete conn;
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    std::string Run(const std::string& tag, bool trusted) {
        return tagtest::RunText(s, "<X-MG-" + tag + ">", CurrentTagTable, &item, trusted ? 1 : 0);
    }
    // Every row in a trusted template and in a user's stored page.
    void Table(const std::vector<Row>& rows) {
        for (bool trusted : {true, false})
            for (const Row& r : rows)
                EXPECT_EQ(Run(r.tag, trusted), r.want) << "row: " << r.tag << (trusted ? "" : " (untrusted)");
    }
    void LogIn() {
        s.isUserLogin = 1;
        s.userLoggedIn = 1;
    }
    // The login record as the core server sends it: auto registration, link and server versions,
    // the site id and the server's name.
    void LoginRecord(int16_t autoReg, uint16_t link, uint16_t version, uint32_t site, const std::string& name) {
        ZPStore16(conn->fLoginReply + 18, uint16_t(autoReg));
        ZPStore16(conn->fLoginReply + 20, link);
        ZPStore16(conn->fLoginReply + 22, version);
        ZPStore32(conn->fLoginReply + 42, site);
        conn->fLoginReply[46] = uint8_t(name.size());
        memcpy(conn->fLoginReply + 47, name.data(), name.size());
    }
    CInetObject* Open(int16_t objID, int16_t parent, uint8_t type, int32_t index = 0) {
        auto* o = new CInetObject(conn, parent, nullptr);
        objects.push_back(o);
        o->ObjID = objID;
        o->fObjType = type;
        o->fOwnItem = tagtest::Item("Object " + std::to_string(objID), type);
        o->fOwnItem.ObjID = parent;
        o->fOwnItem.Index = index;
        o->State.state = kObjReady;
        return o;
    }
    FactSession s;
    MLItem item;
    CICMGConnObject* conn = nullptr;
    std::vector<CInetObject*> objects;
};

// ---- SERVER ----

TEST_F(Facts, ServerFactsOfTheLoginAndTheConfiguration) {
    LoginRecord(2, 0x0103, 1600, 0xAB12, "core<&>");
    conn->fClientKind = 16210;
    s.profile = {{7008, 5}, {7028, 40}, {7029, 3}, {7030, 7}, {7031, 1234}};
    s.connTimeout = 60;
    Table({
        {"SERVER AllowsUnAuthDirectory", "1"},
        {"SERVER AllowsUnAuthWhosOnline", "0"},
        {"SERVER Name", "core&lt;&amp;&gt;"},
        {"SERVER name", "core&lt;&amp;&gt;"},
        {"SERVER TimeZone", "5"},
        {"SERVER Charset", "UTF-8"},
        {"SERVER Version", "1600"},
        {"SERVER Version Server", "1600"},
        {"SERVER Version IS", "16.210"},
        {"SERVER Version ISBUILD", "16210"},
        {"SERVER Version Link", "259"},
        {"SERVER Version Login", "16210"},
        {"SERVER AllowAutoReg", "2"},
        {"SERVER UseDSLogin", "0"},
        {"SERVER SiteID", "43794"},
        {"SERVER SiteID HEX", "AB12"},
        {"SERVER Secure", "0"},
        {"SERVER Secure Port", "0"},
        {"SERVER RequiresVKeys", "0"},
        {"SERVER ReadOnlySite", "0"},
        {"SERVER Timeout", "60000"},
        {"SERVER NumUsersOnSystem", "40"},
        {"SERVER NumUsersOnline", "3"},
        {"SERVER NumCommunities", "7"},
        {"SERVER NumCommunityPosts", "1234"},
        {"SERVER NoSuchWord", ""},
        {"SERVER", ""},
    });
    // A version word of the record whose top bit is set reads sign-extended.
    ZPStore16(conn->fLoginReply + 22, 0xFFFF);
    s.directoryLogin = 2;
    s.connTimeout = 0;
    Table({{"SERVER Version", "4294967295"},
           {"SERVER AllowsUnAuthDirectory", "1"},
           {"SERVER AllowsUnAuthWhosOnline", "1"},
           {"SERVER Timeout", "0"}});
    s.directoryLogin = 0;
    Table({{"SERVER AllowsUnAuthDirectory", "0"}, {"SERVER AllowsUnAuthWhosOnline", "0"}});
}

// Without a login record of its own (no connection) the session falls back to what the
// gateway knows: the server's name from the configuration's login, versions of 0.
TEST_F(Facts, ServerFactsWithoutALogin) {
    std::string saved = HTTPCoreServerName();
    HTTPSetCoreServerName("core.example");
    s.SetConnection(nullptr);
    Table({{"SERVER Name", "core.example"},
           {"SERVER Version", "0"},
           {"SERVER Version Link", "0"},
           {"SERVER Version Login", "0"},
           {"SERVER AllowAutoReg", "-1"}});
    HTTPSetCoreServerName(saved);
    s.SetConnection(conn);
}

class ServerSites : public Facts {
  protected:
    ServerSites() : fSites(HTTPSiteMap()), fDomains(HTTPDomainMap()) {}
    void SetUp() override {
        Facts::SetUp();
        HTTPSiteMap().Clear();
        HTTPDomainMap().Clear();
    }
    void TearDown() override {
        HTTPSiteMap() = fSites;
        HTTPDomainMap() = fDomains;
        Facts::TearDown();
    }
    static void AddRow(const char* host, uint16_t port, int kind, int32_t login, int32_t publish) {
        HTTPSLEntry r;
        snprintf(r.siteName, sizeof r.siteName, "demo");
        snprintf(r.hostName, sizeof r.hostName, "%s", host);
        r.port = port;
        r.kind = kind;
        r.accessMode = login;
        r.accessMode2 = publish;
        ASSERT_EQ(HTTPSiteMap().AddOrReplace(&r), 0);
    }
    CHTTPSLEntryMap fSites, fDomains;
};

TEST_F(ServerSites, TheRequestsSiteAndItsRelatedSites) {
    s.siteLoginMode = 3;
    s.sitePublishMode = 2;
    AddRow("demo.example", 8443, 1, 9, 0);
    Table({
        {"SERVER Port", "8080"},
        {"SERVER Exists", "1"},
        {"SERVER Request", ""},
        {"SERVER AllowsLogin", "1"},
        {"SERVER AllowsLogin.Desktop", "1"},
        {"SERVER AllowsLogin.PrivateSite", "0"},
        {"SERVER AllowsPublicWebPublishing", "0"},
        {"SERVER AllowsPrivateWebPublishing", "1"},
        {"SERVER Secure.Port", "8443"},
        {"SERVER Secure.Exists", "1"},
        {"SERVER Secure.Request", "https://demo.example:8443"},
        {"SERVER Secure.Secure", "1"},
        {"SERVER Secure.AllowsLogin.PrivateSite", "1"},
        {"SERVER Secure.AllowsLogin.Desktop", "0"},
        {"SERVER Secure.AllowsPublicWebPublishing", "1"},
        // The plain site of a plain request is the request's own.
        {"SERVER NonSecure Exists", "1"},
        {"SERVER NonSecure.Port", "8080"},
        {"SERVER NonSecure Request", "http://demo.example"},
        {"SERVER Public Exists", "0"},
        {"SERVER Content Request", ""},
        {"SERVER Content Exists", "0"},
        {"SERVER NonSecure", ""},
        {"SERVER Secure.NoSuchWord", ""},
    });
    // Over TLS, with no plain listener for the host.
    s.isSecure = 1;
    s.localPort = 8443;
    Table({
        {"SERVER Secure", "1"},
        {"SERVER NonSecure Exists", "0"},
        {"SERVER NonSecure AllowsLogin", "0"},
        {"SERVER NonSecure Port", "0"},
        {"SERVER NonSecure Request", ""},
        {"SERVER Public Exists", "0"},
        {"SERVER Secure.Request", "https://demo.example"},
    });
    AddRow("demo.example", 8081, 0, 0, 0);
    Table({{"SERVER NonSecure Request", "http://demo.example:8081"}, {"SERVER Public Request", "http://demo.example:8081"}});
    // An MSIE 10 browser that may not take shared content over plain HTTP gets the TLS site.
    s.settings.disableNonSecureSharedContent = 0;
    s.reqHeaders.Set("User-Agent", "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0)");
    Table({{"SERVER NonSecure Request", "https://demo.example"}, {"SERVER Public Exists", "0"}});
}

TEST_F(ServerSites, TheContentSite) {
    AddRow("content.example", 8081, 0, 0, 1);
    snprintf(s.settings.contentSite, sizeof s.settings.contentSite, "content.example:8081");
    Table({{"SERVER Content Request", "http://content.example:8081"},
           {"SERVER Content.Exists", "1"},
           {"SERVER Content.Port", "8081"},
           {"SERVER Content AllowsPrivateWebPublishing", "0"}});
    // A content site that is the request's own host is no other site.
    snprintf(s.requestHost, sizeof s.requestHost, "CONTENT.example");
    Table({{"SERVER Content Exists", "0"}, {"SERVER Content Request", ""}});
}

// ---- SESSION ----

void ChangeNotice(CICMGConnObject* conn, int16_t kind, int16_t subtype) {
    uint8_t record[64] = {};
    ZPStore16(record, uint16_t(kind));
    ZPStore16(record + 2, uint16_t(subtype));
    conn->HandleChangeNotice(record);
}

void Broadcast(CICMGConnObject* conn, const std::string& text) {
    uint8_t message[256] = {};
    message[0] = uint8_t(text.size());
    memcpy(message + 1, text.data(), text.size());
    conn->ReportError(0, 0, message);
}

TEST_F(Facts, SessionDeliveries) {
    Table({{"SESSION LASTDELIVERY MAILBOX", "0"},
           {"SESSION LASTDELIVERY", "0"},
           {"SESSION LASTDELIVERY NUMBER", "0"},
           {"SESSION LASTDELIVERY MAILBOX NUMBER", "0"},
           {"SESSION", ""},
           {"SESSION NoSuchWord", ""}});
    ChangeNotice(conn, 1, 21);
    const uint32_t calendar = conn->ContainerChangeTime(0);
    ASSERT_NE(calendar, 0u);
    ChangeNotice(conn, 0, 0);
    const uint32_t mailbox = conn->ContainerChangeTime(3);
    Table({{"SESSION LASTDELIVERY CALENDAR", std::to_string(calendar)},
           {"SESSION lastdelivery calendar number", std::to_string(calendar)},
           {"SESSION LASTDELIVERY MAILBOX", std::to_string(mailbox)},
           {"SESSION LASTDELIVERY DODEV", "0"},
           {"SESSION LASTDELIVERY LASTMGXIMPOST", "0"}});
    // A format prints the date: not the number.
    std::string formatted = Run("SESSION LASTDELIVERY MAILBOX \"%Y\"", true);
    EXPECT_EQ(formatted.size(), 4u) << formatted;
    ChangeNotice(conn, 1, 67);
    ChangeNotice(conn, 1, 72);
    EXPECT_EQ(Run("SESSION LASTDELIVERY DODEV", true), std::to_string(conn->ContainerChangeTime(1)));
    EXPECT_EQ(Run("SESSION LASTDELIVERY LASTMGXIMPOST", true), std::to_string(conn->ContainerChangeTime(2)));
    // Without a valid connection nothing was delivered.
    s.SetConnection(nullptr);
    Table({{"SESSION LASTDELIVERY CALENDAR", "0"}, {"SESSION BROADCAST", "0"}, {"SESSION BROADCAST INDEX[0] EXISTS", "0"}});
    s.SetConnection(conn);
}

TEST_F(Facts, SessionBroadcasts) {
    Table({{"SESSION BROADCAST", "0"}, {"SESSION BROADCAST INDEX[0] EXISTS", "0"}, {"SESSION BROADCAST INDEX[0] LENGTH", "0"}});
    Broadcast(conn, "<b>Shutdown</b> at 5 & \"soon\"");
    Broadcast(conn, "second");
    Table({
        {"SESSION BROADCAST", "2"},
        {"SESSION BROADCAST COUNT", "2"},
        {"SESSION BROADCAST INDEX[0] EXISTS", "1"},
        {"SESSION BROADCAST INDEX[1] EXISTS", "1"},
        {"SESSION BROADCAST INDEX[2] EXISTS", "0"},
        {"SESSION BROADCAST INDEX[0]", "&lt;b&gt;Shutdown&lt;/b&gt; at 5 &amp; &quot;soon&quot;"},
        {"SESSION BROADCAST INDEX[0] STRING", "&lt;b&gt;Shutdown&lt;/b&gt; at 5 &amp; &quot;soon&quot;"},
        {"SESSION BROADCAST INDEX[0] LITERALSTRING", "<b>Shutdown</b> at 5 & \"soon\""},
        {"SESSION BROADCAST INDEX[0] LENGTH", "29"},
        {"SESSION BROADCAST INDEX[0] ESCAPED", "\\x3Cb\\x3EShutdown\\x3C/b\\x3E at 5 & \\\"soon\\\""},
        {"SESSION BROADCAST INDEX[1]", "second"},
        {"SESSION BROADCAST INDEX[]", ""},
        {"SESSION BROADCAST INDEX[x] EXISTS", ""},
        {"SESSION BROADCAST INDEX[5]", ""},
        {"SESSION BROADCAST INDEX[5] TIME", "0"},
        {"SESSION BROADCAST NoSuchWord", ""},
    });
    uint32_t time = 0;
    bool seen = false;
    ASSERT_NE(conn->GetBroadcast(1, true, &time, &seen), nullptr);
    EXPECT_EQ(Run("SESSION BROADCAST INDEX[1] TIME", true), std::to_string(time));
    EXPECT_EQ(Run("SESSION BROADCAST MOSTRECENT", true), std::to_string(time));
}

// MARKASSEEN acts in a trusted template on a POST or with the session's validation key; a link to
// a page of a user, or a plain GET, marks nothing.
TEST_F(Facts, MarkingABroadcastSeenTakesATrustedTemplateAndAPostOrAKey) {
    LogIn();
    Broadcast(conn, "first");
    Broadcast(conn, "second");
    struct Case {
        const char* method;
        bool trusted, withKey;
        int32_t left;
    };
    const Case cases[] = {
        {"GET", true, false, 2}, {"POST", false, false, 2}, {"GET", false, true, 2}, {"POST", true, false, 1},
    };
    for (const Case& c : cases) {
        snprintf(s.methodName, sizeof s.methodName, "%s", c.method);
        s.pURLArgs.reset(new CURLArgList);
        if (c.withKey) s.pURLArgs->Parse(("VKey=" + Run("SESSION VKEY", true)).c_str(), 20000);
        EXPECT_EQ(Run("SESSION BROADCAST MARKASSEEN[0]", c.trusted), "") << c.method;
        EXPECT_EQ(conn->CountBroadcasts(true), c.left) << c.method << (c.trusted ? " trusted" : " untrusted")
                                                       << (c.withKey ? " with key" : "");
    }
    EXPECT_EQ(Run("SESSION BROADCAST INDEX[0]", true), "second");
    // A GET that carries the session's key; a wrong key or one of another host marks nothing.
    Broadcast(conn, "third");
    snprintf(s.methodName, sizeof s.methodName, "GET");
    std::string key = Run("SESSION VKEY", true);
    for (const std::string& given : {std::string("00000001"), std::string("zz"), key}) {
        s.pURLArgs.reset(new CURLArgList);
        s.pURLArgs->Parse(("VKey=" + given).c_str(), 20000);
        Run("SESSION BROADCAST MARKASSEEN[0]", true);
    }
    EXPECT_EQ(conn->CountBroadcasts(true), 1);
    EXPECT_EQ(Run("SESSION BROADCAST INDEX[0]", true), "third");
    // Indexes that name no unseen broadcast mark nothing.
    snprintf(s.methodName, sizeof s.methodName, "POST");
    for (const char* tag : {"SESSION BROADCAST MARKASSEEN[1]", "SESSION BROADCAST MARKASSEEN[-1]", "SESSION BROADCAST MARKASSEEN[]"})
        EXPECT_EQ(Run(tag, true), "") << tag;
    EXPECT_EQ(conn->CountBroadcasts(true), 1);
}

TEST_F(Facts, ValidationKeys) {
    EXPECT_EQ(Run("SESSION VKEY", true), "");
    LogIn();
    std::string key = Run("SESSION VKEY", true);
    ASSERT_EQ(key.size(), 8u);
    EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos) << key;
    EXPECT_EQ(Run("SESSION VKEY", false), key);
    std::string fresh = Run("SESSION VKEY.NEW", true);
    EXPECT_EQ(fresh.size(), 8u);
    EXPECT_NE(fresh, key);
    EXPECT_EQ(Run("SESSION VKEY", true), key);
    s.siteReadOnly = 1;
    EXPECT_EQ(Run("SESSION VKEY", true), "");
    s.siteReadOnly = 0;
    // Not logged in: only the sign-up form (110) of the object -7 carries one.
    s.isUserLogin = 0;
    EXPECT_EQ(Run("SESSION VKEY", true), "");
    s.formID = 110;
    CInetObject* o = Open(30, -7, 17);
    s.fCurrent = o;
    EXPECT_EQ(Run("SESSION VKEY", true), key);
    EXPECT_EQ(Run("SESSION VKEY.NEW", true), key);
    o->fOwnItem.ObjID = 4;
    EXPECT_EQ(Run("SESSION VKEY", true), "");
}

// ---- OBJECT ----

class Objects : public Facts {
  protected:
    void SetUp() override {
        Facts::SetUp();
        folder = Open(20, 2, 1, 5);
        first = Open(21, 20, 4, 7);
        Open(22, 20, 4, 9);
        orphan = Open(30, 99, 4);
        Open(40, 30, 4);
        first->fOwnItem.changeStamp = 0x7A001234;
        first->ChangeCount = 17;
        first->LastDeliveryStamp = 0x7A000010;
        first->LastNewStamp = 0x7A000020;
        s.fCurrent = folder;
    }
    CInetObject *folder = nullptr, *first = nullptr, *orphan = nullptr;
};

TEST_F(Objects, ObjectFactsAndRelations) {
    Table({
        {"OBJECT OBJID", "20"},
        {"OBJECT OBJID[12] OBJID", "12"},
        {"OBJECT OBJID[x] OBJID", ""},
        {"OBJECT OBJID[21]", ""},
        // The connection keeps the object opened last first.
        {"OBJECT CHILDREN", "22;21"},
        {"OBJECT CHILDREN.LENGTH", "2"},
        {"OBJECT CHILDREN LENGTH", "2"},
        {"OBJECT CHILDREN[0]", "22"},
        {"OBJECT CHILDREN[1]", "21"},
        {"OBJECT CHILDREN[2]", "-1"},
        {"OBJECT CHILDREN[-1]", "-1"},
        {"OBJECT CHILDREN.1", "21"},
        {"OBJECT CHILDREN.x", "22"},
        {"OBJECT OBJID[21] CHILDREN", ""},
        {"OBJECT OBJID[21] CHILDREN LENGTH", "0"},
        {"OBJECT OBJID[21] SIBLINGS", "22;21"},
        {"OBJECT OBJID[22] SIBLINGS.LENGTH", "2"},
        {"OBJECT OBJID[30] SIBLINGS", ""},
        {"OBJECT OBJID[30] SIBLINGS LENGTH", "0"},
        {"OBJECT OBJID[30] CHILDREN", "40"},
        {"OBJECT OBJID[21] PARENTOBJID", "20"},
        {"OBJECT OBJID[30] PARENTOBJID", "30"},
        {"OBJECT OBJID[99] PARENTOBJID", "99"},
        {"OBJECT OBJID[21] INDEX", "7"},
        {"OBJECT INDEX", "5"},
        {"OBJECT OBJID[99] INDEX", "-1"},
        {"OBJECT OBJID[21] LASTUPDATE", std::to_string(0x7A001234)},
        {"OBJECT OBJID[21] LASTUPDATE NUMBER", std::to_string(0x7A001234)},
        {"OBJECT OBJID[21] LASTDELIVERY", std::to_string(0x7A000010)},
        {"OBJECT OBJID[21] LASTNEW", std::to_string(0x7A000020)},
        {"OBJECT OBJID[21] UPDATECOUNT", "17"},
        {"OBJECT OBJID[99] LASTUPDATE", "0"},
        {"OBJECT OBJID[99] UPDATECOUNT", "0"},
        {"OBJECT ITEM[I00000015] OBJID", "21"},
        {"OBJECT ITEM[I00000015] INDEX", "7"},
        {"OBJECT ITEM[I00000016] OBJID", "20"},
        {"OBJECT ITEM[I00000015 OBJID", "20"},
        {"OBJECT WANTSTOCLOSE", "0"},
        {"OBJECT OBJID[99] WANTSTOCLOSE", "1"},
        {"OBJECT NoSuchWord", ""},
        {"OBJECT", ""},
    });
    std::string formatted = Run("OBJECT OBJID[21] LASTUPDATE \"%Y\"", true);
    EXPECT_EQ(formatted.size(), 4u) << formatted;
    // A pending close, and a session that is to be closed, want the object closed.
    first->BusyCount = 1;
    Table({{"OBJECT OBJID[21] WANTSTOCLOSE", "1"}, {"OBJECT WANTSTOCLOSE", "0"}});
    first->BusyCount = 0;
    conn->fFlaggedForDisconnect = true;
    Table({{"OBJECT WANTSTOCLOSE", "1"}});
    conn->fFlaggedForDisconnect = false;
    // Closed objects are no children.
    first->State.state = kObjClosing;
    Table({{"OBJECT CHILDREN", "22"}, {"OBJECT OBJID[21] WANTSTOCLOSE", "1"}, {"OBJECT OBJID[22] PARENTOBJID", "20"}});
}

// RESETCLOSETIME sets the close delay of the request's object in a trusted template, on a POST or
// with the session's key; a stored page of a user, and a plain GET, change nothing.
TEST_F(Objects, TheCloseDelayTakesATrustedTemplateAndAPostOrAKey) {
    LogIn();
    struct Case {
        const char* method;
        bool trusted, withKey;
        int32_t delay;
    };
    const Case cases[] = {
        {"GET", true, false, -1}, {"POST", false, false, -1}, {"GET", false, true, -1},
        {"POST", true, false, 600}, {"GET", true, true, 600},
    };
    for (const Case& c : cases) {
        s.closeDelay = -1;
        snprintf(s.methodName, sizeof s.methodName, "%s", c.method);
        s.pURLArgs.reset(new CURLArgList);
        if (c.withKey) s.pURLArgs->Parse(("VKey=" + Run("SESSION VKEY", true)).c_str(), 20000);
        EXPECT_EQ(Run("OBJECT RESETCLOSETIME=600", c.trusted), "");
        EXPECT_EQ(s.closeDelay, c.delay) << c.method << (c.trusted ? " trusted" : " untrusted")
                                         << (c.withKey ? " with key" : "");
    }
    snprintf(s.methodName, sizeof s.methodName, "POST");
    s.pURLArgs.reset(new CURLArgList);
    for (const auto& [tag, delay] : std::vector<std::pair<const char*, int32_t>>{
             {"OBJECT RESETCLOSETIME=x", 0}, {"OBJECT OBJID[-1] RESETCLOSETIME=30", 30},
             {"OBJECT RESETCLOSETIME=99999999999999999999", 86400 * 365}}) {
        s.closeDelay = -1;
        EXPECT_EQ(Run(tag, true), "");
        EXPECT_EQ(s.closeDelay, delay) << tag;
    }
    // Another object's delay is not the request's.
    s.closeDelay = -1;
    Run("OBJECT OBJID[5] RESETCLOSETIME=30", true);
    EXPECT_EQ(s.closeDelay, -1);
}

}  // namespace
