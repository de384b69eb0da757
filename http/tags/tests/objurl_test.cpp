// OBJURL and OBJURL-UP over page paths of a logged-in and an anonymous connection: levels, counts,
// single level names, special places, attachment elements, the "Location" argument, and hostile
// paths (100 levels deep, names holding "/" and "<", levels far past the top) whose results stay
// encoded and bounded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/obj_address.h"
#include "http/url_parser.h"
#include "inetcli/inet_object.h"
#include "tag_items.h"
#include "zp/zp_endian.h"

namespace {

class PathSession : public CICHTTP {
  public:
    bool logged = true;
    bool CoreLoggedIn() override { return logged; }
    // The core server's login reply (site id 77) and its login tickets.
    uint8_t login[256] = {};
    std::string ticket = "tk/a+b=c&d";
    ZPErr ticketError = 0;
    int ticketsGiven = 0;
    PathSession() {
        uint32_t site = 77;
        memcpy(login + 42, &site, 4);
    }
    const uint8_t* CoreLoginInfo() override { return login; }
    // The page's object: none (-1) unless a test opens one.
    int16_t objID = -1;
    uint16_t objType = 0xFFFF;
    uint32_t rights = 0;
    MLItem own{};
    bool hasOwn = false;
    int16_t CoreCurrentObjID() override { return objID; }
    uint16_t CoreObjectType() override { return objType; }
    uint32_t CoreObjectRights() override { return rights; }
    MLItem* CoreObjectItem() override { return hasOwn ? &own : nullptr; }
    ZPErr CoreLoginTicket(char* buffer, size_t size) override {
        if (ticketError) return ticketError;
        ticketsGiven++;
        snprintf(buffer, size, "%s", ticket.c_str());
        return 0;
    }
};

class ObjURL : public ::testing::Test {
  public:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        s.loginClientID = 12;
        s.clientIDInPath = 1;
        snprintf(s.methodName, sizeof s.methodName, "GET");
        HTTPInstallTags();
    }
    void TearDown() override {
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    void Page(const std::string& path, const char* query = nullptr) {
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path.c_str());
        s.pURLArgs.reset(new CURLArgList);
        if (query) s.pURLArgs->Parse(query, 20000);
    }
    std::string Run(const std::string& tag, bool trusted = true) {
        MLItem item;
        MLItem::Init(&item);
        return Run(tag, &item, trusted);
    }
    std::string Run(const std::string& tag, MLItem* item, bool trusted = true) {
        return tagtest::RunText(s, "<X-MG-" + tag + ">", CurrentTagTable, item, trusted ? 1 : 0);
    }
    PathSession s;
};

struct Row {
    const char* path;
    const char* tag;
    std::string want;
};

void RunRows(ObjURL* t, const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        t->Page(r.path);
        EXPECT_EQ(t->Run(r.tag), r.want) << "page " << r.path << ", tag " << r.tag;
    }
}

TEST_F(ObjURL, LevelsCountsAndNamesOfALoggedInPage) {
    RunRows(this, {
        {"/Mail/Inbox/", "OBJURL", "/Login_12/Mail/Inbox/"},
        {"/Mail/Inbox/", "OBJURL-UP", "/Login_12/Mail/"},
        {"/Mail/Inbox/", "OBJURL COUNT", "3"},
        {"/Mail/Inbox/", "OBJURL-UP COUNT", "2"},
        {"/Mail/Inbox/", "OBJURL COUNT SLASH", "3/"},
        {"/Mail/Inbox/", "OBJURL 0", "/Login_12/Mail/"},
        {"/Mail/Inbox/", "OBJURL 1", "/Login_12/Mail/Inbox/"},
        {"/Login_12/Mail/Inbox/", "OBJURL 1", "/Login_12/Mail/"},
        {"/Mail/Inbox/", "OBJURL RELATIVE", "Inbox"},
        {"/Mail/Inbox/", "OBJURL-UP RELATIVE", "Mail"},
        {"/Mail/Inbox/", "OBJURL NOSLASH", "/Login_12/Mail/Inbox"},
        {"/Mail/Inbox", "OBJURL SLASH", "/Login_12/Mail/Inbox/"},
        {"/Login_12/__Open-Item/Mailbox/", "OBJURL-UP", "/Login_12/"},
        {"/Login_12/__Open-User/CID12/__Calendar/", "OBJURL-UP", "/Login_12/"},
        {"/Login_12/__Open-Item/Mailbox/Inbox/", "OBJURL COUNT", "3"},
        {"/Login_12/__Open-Item/Mailbox/Inbox/", "OBJURL 1", "/Login_12/__Open-Item/Mailbox/"},
        {"/Login_12/__Open-Item/Mailbox/Inbox/", "OBJURL 2", "/Login_12/__Open-Item/Mailbox/Inbox/"},
        {"/Mail/S0000012A.2", "OBJURL-UP", "/Login_12/Mail/S0000012A"},
        {"/Mail/S0000012A.-1", "OBJURL-UP", "/Login_12/Mail/"},
        {"/Mail/Inbox/__Reply", "OBJURL-UP", "/Login_12/Mail/"},
        {"/Mail/Inbox/__Lookup", "OBJURL BASE", "/Login_12/Mail/Inbox"},
        {"/Mail/Inbox/__Lookup", "OBJURL-UP", "/Login_12/Mail/Inbox/"},
        {"/", "OBJURL-UP", "/Login_12/"},
    });
}

TEST_F(ObjURL, AnAnonymousPageHasNoLoginSegment) {
    s.logged = false;
    RunRows(this, {
        {"/Mail/Inbox/", "OBJURL", "/Mail/Inbox/"},
        {"/Mail/Inbox/", "OBJURL-UP", "/Mail/"},
        {"/Mail/Inbox/", "OBJURL COUNT", "2"},
        {"/Mail/Inbox/", "OBJURL 0", "/Mail/"},
        {"", "OBJURL", "/"},
        {"", "OBJURL-UP COUNT", "0"},
    });
}

TEST_F(ObjURL, TheLocationArgumentReplacesThePath) {
    Page("/Mail/Inbox/", "Location=/x/y");
    EXPECT_EQ(Run("OBJURL"), "/x/y");
    // A location with markup comes back percent-encoded.
    Page("/Mail/Inbox/", "Location=/x/%22%3E%3Cb%3E");
    EXPECT_EQ(Run("OBJURL"), "/x/%22%3E%3Cb%3E");
}

// A plain OBJURL is the page's own path, its operation segments included; BASE drops them.
TEST_F(ObjURL, ThePlainURLKeepsThePagesOperation) {
    RunRows(this, {
        {"/Mail/Inbox/__Reply", "OBJURL", "/Login_12/Mail/Inbox/__Reply"},
        {"/Mail/Inbox/__Reply", "OBJURL BASE", "/Login_12/Mail/Inbox"},
        {"/Mail/Inbox/__GetInfo", "OBJURL BASE SLASH", "/Login_12/Mail/Inbox/"},
    });
}

// HEX: the path of the item's container and the item's own id element.
TEST_F(ObjURL, HexGivesTheContainerAndTheItemsIDElement) {
    struct Case {
        uint32_t msg, site;
        uint8_t subType;
        const char* want;
    };
    const Case cases[] = {
        {0x12A, 77, 0, "/Login_12/Mail/Inbox/S0000012A"},
        {0x12A, 99, 0, "/Login_12/Mail/Inbox/0000012A-00000063"},
        // Without ids, or a file of subtype 29: the plain URL.
        {0, 0, 0, "/Login_12/Mail/Inbox/S0000012A"},
        {0x12A, 77, 29, "/Login_12/Mail/Inbox/S0000012A"},
    };
    Page("/Mail/Inbox/S0000012A");
    for (const Case& c : cases) {
        MLItem item = tagtest::Item("Hello", 4, {c.msg, c.site});
        item.SubType = c.subType;
        EXPECT_EQ(Run("OBJURL HEX", &item), c.want) << std::hex << c.msg << "-" << c.site << " subtype " << int(c.subType);
    }
    MLItem item = tagtest::Item("Hello", 4, {0x12A, 77});
    EXPECT_EQ(Run("OBJURL HEX 0", &item), "/Login_12/Mail/S0000012A");
}

// A user's own place is a page of its own where the core server has feature 0x80.
TEST_F(ObjURL, AUsersOwnPlaceWithFeature80) {
    Page("/Login_12/__Open-User/CID12/__Calendar/");
    EXPECT_EQ(Run("OBJURL-UP"), "/Login_12/");
    ZPStore16(s.login + 28, 0x80);
    EXPECT_EQ(Run("OBJURL-UP"), "/Login_12/__Open-User/CID12/");
}

// The page of search results: its hits live under the listing's own id, while it is kept open.
TEST_F(ObjURL, SearchResultsAndEditableDocuments) {
    Page("/Mail/Inbox/__Search");
    s.objID = 33;
    s.objType = 19;
    EXPECT_EQ(Run("OBJURL"), "/Login_12/__ObjID_33/");
    EXPECT_EQ(Run("OBJURL NOSLASH"), "/Login_12/__ObjID_33");
    EXPECT_EQ(Run("OBJURL BASE"), "/Login_12/Mail/Inbox/__Search");
    s.hasOwn = true;
    MLItem::Init(&s.own);
    s.own.SubType = 42;
    EXPECT_EQ(Run("OBJURL"), "/Login_12/Mail/Inbox/__Search");
    s.hasOwn = false;
    s.closeDelay = 0;
    EXPECT_EQ(Run("OBJURL"), "/Login_12/Mail/Inbox/__Search");
    s.closeDelay = -1;
    s.logged = false;
    EXPECT_EQ(Run("OBJURL"), "/Mail/Inbox/__Search");
    s.logged = true;
    // An editable document of the user's links to its editing form; a read-only one, or one
    // already there, not.
    CICMGConnObject conn(-1);
    conn.fState = kConnLoggedIn;
    s.SetConnection(&conn);
    s.isUserLogin = 1;
    s.userLoggedIn = 1;
    s.objType = 22;
    s.rights = 0x20;
    RunRows(this, {
        {"/Docs/Note", "OBJURL", "/Login_12/Docs/Note/__FormEdit"},
        {"/Docs/Note/", "OBJURL", "/Login_12/Docs/Note/__FormEdit"},
        {"/Docs/Note/__FormEdit", "OBJURL", "/Login_12/Docs/Note/__FormEdit"},
        {"/Docs/Note", "OBJURL BASE", "/Login_12/Docs/Note"},
    });
    s.rights = 0;
    RunRows(this, {{"/Docs/Note", "OBJURL", "/Login_12/Docs/Note"}});
    s.SetConnection(nullptr);
}

// A path 100 levels deep whose names hold "/" and "<": every level of it, every count, and levels
// far past the top.
TEST_F(ObjURL, DeepPathsWithHostileNamesStayEncodedAndBounded) {
    s.logged = false;
    std::string path;
    std::vector<std::string> prefixes;
    for (int i = 0; i < 100; i++) {
        path += "/" + std::to_string(i) + "%2F%3C";
        prefixes.push_back(path + "/");
    }
    path += "/";
    Page(path);
    ASSERT_EQ(CURLParser(s.curHTTPPath).SegmentCount(), 100);
    EXPECT_EQ(Run("OBJURL COUNT"), "100");
    EXPECT_EQ(Run("OBJURL-UP COUNT"), "99");
    EXPECT_EQ(Run("OBJURL"), path);
    EXPECT_EQ(Run("OBJURL-UP"), prefixes[98]);
    for (int level = 0; level < 100; level++) {
        EXPECT_EQ(Run("OBJURL " + std::to_string(level)), prefixes[size_t(level)]) << "level " << level;
        // One level's name: decoded, with its markup escaped.
        EXPECT_EQ(Run("OBJURL RELATIVE " + std::to_string(level)), std::to_string(level) + "/&lt;") << "level " << level;
    }
    for (const char* far : {"OBJURL-UP 1000", "OBJURL 1000", "OBJURL 99999999999999999999", "OBJURL-UP 1,000"})
        EXPECT_EQ(Run(far), far == std::string("OBJURL-UP 1,000") ? prefixes[1] : path) << far;
    // No such level: an empty name, written as "/".
    EXPECT_EQ(Run("OBJURL RELATIVE 1000"), "/");
}

// ---- OBJPATH ----

TEST_F(ObjURL, PathTrailsInEveryMode) {
    RunRows(this, {
        {"/Mail/Inbox/", "OBJPATH", "|Mail|Inbox"},
        {"/Mail/Inbox/", "OBJPATH EXTPATH", "|Mail|Inbox"},
        {"/Mail/Inbox/", "OBJPATH NAMES", ">Mail>Inbox"},
        {"/Mail/Inbox/", "OBJPATH COUNT", "2"},
        {"/Mail/Inbox/", "OBJPATH 0", "Mail"},
        {"/Mail/Inbox/", "OBJPATH 1", "Inbox"},
        {"/Mail/Inbox/", "OBJPATH 5", "Inbox"},
        {"/Mail/Inbox/", "OBJPATH EXTPATH 1", "Inbox"},
        {"/Login_12/Mail/Inbox/", "OBJPATH", "|Mail|Inbox"},
        {"/__Open-Item/Mailbox/Inbox/", "OBJPATH", "|/1:1|Inbox"},
        {"/__Open-Item/Mailbox/Inbox/", "OBJPATH NAMES", ">Mailbox>Inbox"},
        {"/__Open-Item/Mailbox/Inbox/", "OBJPATH COUNT", "2"},
        {"/__Open-Item/Mailbox/Inbox/", "OBJPATH 1", "Inbox"},
        {"/__Open-User/CID12/__Calendar/", "OBJPATH NAMES", ">Open User: CID12"},
        {"/__Open-User/CID12/__Calendar/", "OBJPATH", ""},
        {"/__Open-User/CID12/__Calendar/", "OBJPATH COUNT", "1"},
        {"/__ObjID_7/", "OBJPATH", "|/7:-1"},
        {"/__ObjID_7/", "OBJPATH NAMES", ">Object 7"},
        {"/__Preferences/", "OBJPATH", "|/6:0"},
        {"/__User-Home/jo/docs/", "OBJPATH", "~jo|docs"},
        {"/Mail/Inbox/__FormEdit", "OBJPATH", "|Mail|Inbox"},
        {"/Mail/Inbox/__FormEdit", "OBJPATH COUNT", "2"},
        {"/Mail/Inbox/__Reply", "OBJPATH", "|Mail|Inbox"},
        {"/Mail/Inbox/__Search", "OBJPATH NAMES", ">Mail>Inbox>Search"},
        {"/Mail/Inbox/__GetInfo", "OBJPATH NAMES", ">Mail>Inbox>Properties"},
        {"/", "OBJPATH", ""},
        {"/", "OBJPATH COUNT", ""},
    });
}

// The site's pages: the external path names the site and its language, each when the request
// has one (a name that is no path segment percent-encoded); the trail names the home page.
TEST_F(ObjURL, TheSitesPagesNameTheSiteAndItsLanguage) {
    RunRows(this, {{"/__WWW/docs/", "OBJPATH", "|/1:12|WWW|docs"}});
    snprintf(s.curServerAlias, sizeof s.curServerAlias, "s1");
    RunRows(this, {
        {"/__WWW/docs/", "OBJPATH", "|/1:12|WWW|s1|docs"},
        {"/__WWW/docs/", "OBJPATH COUNT", "2"},
        {"/__WWW/docs/", "OBJPATH NAMES", ">Home Page>docs"},
        {"/__WWW/docs/", "OBJPATH 0", "Home Page"},
        {"/__WWW/docs/", "OBJPATH EXTPATH 1", "docs"},
        {"/__www/docs/", "OBJPATH", "|__www|docs"},  // the keyword has its letter case
    });
    snprintf(s.curLanguage, sizeof s.curLanguage, "de");
    RunRows(this, {{"/__WWW/docs/", "OBJPATH", "|/1:12|WWW|s1|de|docs"}});
    snprintf(s.curServerAlias, sizeof s.curServerAlias, "a|b<c>");
    s.curLanguage[0] = 0;
    RunRows(this, {{"/__WWW/", "OBJPATH", "|/1:12|WWW|a%7Cb%3Cc%3E"}});
}

// Segments that name a listed object give its name: a container's own, another object's kind;
// what names nothing stays the segment.
TEST_F(ObjURL, TrailElementsNameTheirObjects) {
    CICMGConnObject conn(-1);
    conn.fState = kConnLoggedIn;
    s.SetConnection(&conn);
    auto* folder = new CInetObject(&conn, 2, nullptr);
    folder->ObjID = 20;
    folder->fObjType = 1;
    folder->fOwnItem = tagtest::Item("Inbox", 1);
    folder->fItemStore = new CMessageListData(160, nullptr);
    std::vector<MLItem> rows = {tagtest::Item("Sub<1>", 1, {0x12A, 77}), tagtest::Item("Note", 4, {0x12B, 77}),
                                tagtest::Item("Finder", 17, {0x12C, 77, 0, 8000})};
    for (size_t i = 0; i < rows.size(); i++) {
        rows[i].ObjID = 20;
        rows[i].Index = int32_t(i);
        folder->StoreItem(&rows[i]);
    }
    folder->State.state = kObjReady;
    s.fCurrent = folder;
    SetObjIDServerSiteSource([]() { return 77u; });
    tagtest::DefaultStrings strings({65001, 8, {{{250, 5}, "Message"}}, {}, {}});
    s.resources.Activate("");
    RunRows(this, {
        {"/Mail/Inbox/S0000012A/", "OBJPATH", "|Mail|Inbox|Sub%3C1%3E"},
        {"/Mail/Inbox/S0000012A/", "OBJPATH NAMES", ">Mail>Inbox>Sub&lt;1&gt;"},
        {"/Mail/Inbox/S0000012A/", "OBJPATH 2", "Sub&lt;1&gt;"},
        {"/Mail/Inbox/sub%3C1%3E/", "OBJPATH NAMES", ">Mail>Inbox>Sub&lt;1&gt;"},
        {"/Mail/Inbox/S0000012B", "OBJPATH NAMES", ">Mail>Inbox>Message"},
        {"/Mail/Inbox/S0000012C", "OBJPATH NAMES", ">Mail>Inbox>Search"},
        {"/Mail/Inbox/S0000099A", "OBJPATH NAMES", ">Mail>Inbox>S0000099A"},
    });
    SetObjIDServerSiteSource(nullptr);
    s.resources.Reset();
    s.fCurrent = nullptr;
    folder->Release();
    s.SetConnection(nullptr);
}

// Places named by resource items: none, only the separator; one with markup, encoded; the
// external path has no notation for them.
TEST_F(ObjURL, PlacesNamedByResourceItems) {
    RunRows(this, {
        {"/__ExtMailboxes/", "OBJPATH NAMES", ">"},
        {"/__ExtMailboxes/", "OBJPATH", ""},
        {"/__MemForm/", "OBJPATH", ""},
        {"/Mail/__ListSubscribers", "OBJPATH NAMES", ">Mail>"},
    });
    HTTPLanguageStrings strings;
    strings.items[{127, 1034, 9}] = HTTPResourceItem{false, 0, "External <mail>", 65001};
    strings.items[{156, 0, 25}] = HTTPResourceItem{false, 0, "Subscribers & co", 65001};
    tagtest::DefaultStrings use(strings);
    s.resources.Activate("");
    RunRows(this, {
        {"/__ExtMailboxes/", "OBJPATH NAMES", ">External &lt;mail&gt;"},
        {"/Mail/__ListSubscribers", "OBJPATH NAMES", ">Mail>Subscribers &amp; co"},
        {"/Mail/__ListSubscribers", "OBJPATH", "|Mail|__ListSubscribers"},
    });
    s.resources.Reset();
}

// Each name of the trail is encoded in its own element: a "/" or "|" in a name cannot split it or
// pose as the notation of a special place, and markup never reaches the page.
TEST_F(ObjURL, TrailNamesAreEncodedInEachElement) {
    RunRows(this, {
        {"/a%2Fb/%3Cimg%20src%3Dx%3E/c%7Cd/", "OBJPATH", "|a%2Fb|%3Cimg%20src=x%3E|c%7Cd"},
        {"/a%2Fb/%3Cimg%20src%3Dx%3E/c%7Cd/", "OBJPATH NAMES", ">a/b>&lt;img src=x&gt;>c|d"},
        {"/a%2Fb/%3Cimg%20src%3Dx%3E/c%7Cd/", "OBJPATH 1", "&lt;img src=x&gt;"},
        {"/a%2Fb/%3Cimg%20src%3Dx%3E/c%7Cd/", "OBJPATH COUNT", "3"},
        {"/%7E%3Cb%3E/x/", "OBJPATH NAMES", ">~&lt;b&gt;>x"},
        {"/__User-Home/%22%3E%3Cb/", "OBJPATH NAMES", "~&quot;&gt;&lt;b"},
        // A special folder without a localised name shows its segment, encoded once.
        {"/__Open-Item/12%3Cb%3E%26/x/", "OBJPATH NAMES", ">12&lt;b&gt;&amp;>x"},
    });
    // 100 levels, each name holding "/" and "<": every element by number, and the whole trail.
    std::string path, ext, names;
    for (int i = 0; i < 100; i++) {
        path += "/" + std::to_string(i) + "%2F%3C";
        ext += "|" + std::to_string(i) + "%2F%3C";
        names += ">" + std::to_string(i) + "/&lt;";
    }
    Page(path + "/");
    EXPECT_EQ(Run("OBJPATH COUNT"), "100");
    EXPECT_EQ(Run("OBJPATH"), ext);
    EXPECT_EQ(Run("OBJPATH NAMES"), names);
    for (int i = 0; i < 100; i++) EXPECT_EQ(Run("OBJPATH " + std::to_string(i)), std::to_string(i) + "/&lt;") << i;
    EXPECT_EQ(Run("OBJPATH 1000"), "99/&lt;");
    EXPECT_EQ(Run("OBJPATH 99999999999999999999"), "99/&lt;");
}

// ---- MGPURL ----

class MGPURL : public ObjURL {
  public:
    void SetUp() override {
        ObjURL::SetUp();
        saved = HTTPCoreServerName();
        HTTPSetCoreServerName("core.example");
        snprintf(s.userID, sizeof s.userID, "jo");
        snprintf(s.password, sizeof s.password, "Secret-Pw");
        Page("/Mail/Inbox/");
    }
    void TearDown() override {
        HTTPSetCoreServerName(saved);
        ObjURL::TearDown();
    }
    std::string saved;
};

struct LinkRow {
    bool logged, trusted;
    const char* tag;
    std::string want;
};

TEST_F(MGPURL, LinksOfTrustedAndUntrustedTemplates) {
    const std::vector<LinkRow> rows = {
        {true, true, "MGPURL", "mgp://jo@core.example,%23" "77/Mail/Inbox/"},
        {true, false, "MGPURL", "mgp://jo@core.example,%23" "77/Mail/Inbox/"},
        {true, true, "MGPURL ticket", "mgp://:mgitk%2Fa%2Bb%3Dc%26d@core.example,%23" "77/Mail/Inbox/"},
        {true, true, "MGPURL TICKET=1", "mgp://:mgitk%2Fa%2Bb%3Dc%26d@core.example,%23" "77/Mail/Inbox/"},
        // A stored page of a user gets no ticket: the plain link of the user.
        {true, false, "MGPURL ticket", "mgp://jo@core.example,%23" "77/Mail/Inbox/"},
        {false, true, "MGPURL ticket", "mgp://core.example,%23" "77/Mail/Inbox/"},
        {true, true, "MGPURL location=\"\"", "mgp://jo@core.example,%23" "77"},
        {true, true, "MGPURL guest=1", "mgp://core.example,%23" "77/Mail/Inbox/"},
        {true, true, "MGPURL ticket guest=1", "mgp://core.example,%23" "77/Mail/Inbox/"},
        {false, true, "MGPURL user=al", "mgp://al@core.example,%23" "77/Mail/Inbox/"},
        {false, true, "MGPURL user=\"al\"", "mgp://al@core.example,%23" "77/Mail/Inbox/"},
        {false, true, "MGPURL pass=pw", "mgp://core.example,%23" "77/Mail/Inbox/"},
        {true, true, "MGPURL password=pw", "mgp://jo@core.example,%23" "77/Mail/Inbox/"},
        {true, true, "MGPURL location=%2FMail%2FInbox", "mgp://jo@core.example,%23" "77/Mail/Inbox"},
        {true, true, "MGPURL location=Mail", "mgp://jo@core.example,%23" "77/Mail"},
        {true, true, "MGPURL settings=", "mgp://jo@core.example,%23" "77/Mail/Inbox/"},
        {true, true, "MGPURL settings=a=1", "mgp://jo@core.example,%23" "77;a=1/Mail/Inbox/"},
        // Hostile parts: a user with ":" and "@", markup in the settings and the location.
        {false, true, "MGPURL user=a:b@evil.example", "mgp://a%3Ab%40evil.example@core.example,%23" "77/Mail/Inbox/"},
        {true, true, "MGPURL settings=x'\"b&c", "mgp://jo@core.example,%23" "77;x%27%22b%26c/Mail/Inbox/"},
        {true, true, "MGPURL location=\"/a' b&c\"", "mgp://jo@core.example,%23" "77/a%27%20b&amp;c"},
    };
    for (const LinkRow& r : rows) {
        s.logged = r.logged;
        std::string got = Run(r.tag, r.trusted);
        EXPECT_EQ(got, r.want) << (r.logged ? "logged in, " : "anonymous, ") << (r.trusted ? "trusted: " : "untrusted: ")
                               << r.tag;
        EXPECT_EQ(got.find("Secret-Pw"), std::string::npos) << r.tag;
        EXPECT_EQ(got.find("pw"), std::string::npos) << r.tag;
    }
}

// The web user's own name and the page's path, markup and separators in them, come out encoded.
TEST_F(MGPURL, TheUsersNameAndThePagePathAreEncoded) {
    snprintf(s.userID, sizeof s.userID, "a:b@<x>\"");
    Page("/%3Cimg%20src%3Dx%3E/a%26b/");
    EXPECT_EQ(Run("MGPURL"), "mgp://a%3Ab%40%3Cx%3E%22@core.example,%23" "77/%3Cimg%20src=x%3E/a&amp;b/");
}

TEST_F(MGPURL, NoLinkWithoutServerOrTicket) {
    s.ticketError = 1006;
    EXPECT_EQ(Run("MGPURL ticket"), "");
    s.ticketError = 0;
    s.ticket = "";
    EXPECT_EQ(Run("MGPURL ticket"), "");
    HTTPSetCoreServerName("");
    for (const char* tag : {"MGPURL", "MGPURL guest=1", "MGPURL user=al location=/x"}) EXPECT_EQ(Run(tag), "") << tag;
}

// Where the site requires validation keys, a request without a usable key gets no ticket.
TEST_F(MGPURL, TicketsOnlyWithAUsableValidationKey) {
    s.settings.requireValidationKeys = 1;
    for (int32_t state : {0, -1}) {
        s.vkeyState = state;
        EXPECT_EQ(Run("MGPURL ticket"), "mgp://jo@core.example,%23" "77/Mail/Inbox/") << state;
    }
    EXPECT_EQ(s.ticketsGiven, 0);
    s.vkeyState = 1;
    EXPECT_EQ(Run("MGPURL ticket"), "mgp://:mgitk%2Fa%2Bb%3Dc%26d@core.example,%23" "77/Mail/Inbox/");
    EXPECT_EQ(s.ticketsGiven, 1);
}

}  // namespace
