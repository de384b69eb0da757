// Special-folder paths, the folder path of an item (by name and by id), the local site id, the
// InFolder column, links to the content site and the ITEM tag's path-element selector.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/auth/web_sessions.h"
#include "http/http_session.h"
#include "http/http_sites.h"
#include "http/obj_address.h"
#include "http/tags/object_paths.h"
#include "http/tags/tag_run.h"
#include "http/template/template_run.h"
#include "inetcli/inet_client.h"
#include "tag_items.h"
#include "zp/zp_endian.h"

namespace {

using tagtest::AddFolderID;
using tagtest::AddFolderNames;
using tagtest::Ids;
using tagtest::Item;

// These tests turn items, open-item codes and folder chains into paths and compare the exact text
// together with the returned number. The Paths fixture feeds them a session whose login record can
// be changed per case, because the local site id and the core server's build decide whether
// folders are written by id or by name and in which id form. The later tests go on to links that
// leave the page's host, which depend on process-wide site tables and web sessions, so they set
// those up and restore or clear them. Output buffers are often pre-filled with "junk" so that a
// call which writes nothing is noticed.
constexpr uint32_t kLocalSite = 0x10;

// A session whose core-server login says which site and build it talks to (none: no login).
class LoginSession : public CICHTTP {
  public:
    // A raw login record of which SetLogin fills two fields, the site at offset 42 and the build
    // at offset 22; the rest stays zero.
    uint8_t login[110] = {};
    bool hasLogin = false;
    void SetLogin(uint32_t site, int16_t build) {
        hasLogin = true;
        ZPStore32(login + 42, site);
        ZPStore16(login + 22, uint16_t(build));
    }
    // With no login this returns null even though the record may still hold an earlier site, and
    // CacheLocalServerID then falls back to the configured one.
    const uint8_t* CoreLoginInfo() override { return hasLogin ? login : nullptr; }
};

// Unlike a logged-in page, the session starts without isUserLogin, so paths have no /Login until a
// test turns it on.
class Paths : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/Top/Middle/Low/");
        SetObjIDServerSiteSource([]() { return kLocalSite; });
        s.SetLogin(kLocalSite, kFolderIDsBuild);
        // This must follow SetLogin and the site source, because it picks its value from them. The
        // result is read back through CachedLocalServerID, which takes no session.
        CacheLocalServerID(s);
        HTTPInstallTags();
    }
    // The cached site id is not reset here; the next SetUp caches it afresh.
    void TearDown() override {
        SetObjIDServerSiteSource(nullptr);
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    LoginSession s;
};

// The upper 16 bits of a code are its family and the lower 16 its subtype. Family 1 ignores the
// client id and writes a subtype without a name as a decimal number, so 0x10040 gives
// __Open-Item/64/. Family 3 puts the client id into the path and yields nothing when it is 0. Some
// of its paths end in a slash and others, such as __Resume, do not.
TEST(OpenItemPaths, EveryFamilyAndKind) {
    struct {
        uint32_t code, cid;
        const char* path;
    } rows[] = {
        {0x10000, 0, ""},  // family 1, subtype 0: no path
        {0x10001, 0, "__Open-Item/Mailbox/"},
        {0x10015, 0, "__Open-Item/Calendar/"},
        {0x10007, 9, "__Open-Item/Contacts/"},
        {0x1000F, 0, "__Open-Item/HomePage/"},
        {0x10010, 0, "__Open-Item/Bookmarks/"},
        {0x10014, 0, "__Open-Item/VoiceGreetings/"},
        {0x1001A, 0, "__Open-Item/Memos/"},
        {0x10020, 0, "__Open-Item/MyDocuments/"},
        {0x10021, 0, "__Open-Item/SharedDocuments/"},
        {0x10043, 0, "__Open-Item/Tideline/"},
        {0x10045, 0, "__Open-Item/UserApplications/"},
        {0x10046, 0, "__Open-Item/Workflows/"},
        {0x10040, 0, "__Open-Item/64/"},
        {0x1FFFF, 0, "__Open-Item/65535/"},
        {0x30000, 12, "__Open-User/CID12/__Default"},
        {0x30002, 12, "__Open-User/CID12/__Preferences"},
        {0x30003, 12, "__Open-User/CID12/__Resume"},
        {0x30004, 12, "__Open-User/CID12/__UIF"},
        {0x30005, 12, "__Open-User/CID12/__ExtMailboxes"},
        {0x3000D, 12, "__Open-User/CID12/__Contact"},
        {0x30001, 4294967295u, "__Open-User/CID4294967295/__HomePage/"},
        {0x30009, 12, "__Open-User/CID12/__Calendar/"},
        {0x3000A, 12, "__Open-User/CID12/__VoiceGreeting/"},
        {0x3000C, 12, "__Open-User/CID12/__SharedDocuments/"},
        {0x30006, 12, "__Open-Conf/CID12/"},
        {0x30001, 0, ""},  // family 3 needs a client id
        {0x30007, 12, ""},
        {0x30008, 12, ""},
        {0x3000B, 12, ""},
        {0x3000E, 12, ""},
        {0x20001, 12, ""},
        {0x00001, 12, ""},
    };
    for (const auto& row : rows) {
        // The junk must be gone even for codes without a path, where the result is an empty string
        // and a length of 0.
        char out[64] = "junk";
        size_t n = MakeOpenItemPath(row.code, row.cid, out, sizeof out);
        EXPECT_STREQ(out, row.path) << std::hex << "code 0x" << row.code << " cid " << std::dec << row.cid;
        EXPECT_EQ(n, strlen(row.path)) << std::hex << "code 0x" << row.code;
    }
    // A path that does not fit is not written, not even in part; no buffer, nothing.
    char small[21] = "junk";
    EXPECT_EQ(MakeOpenItemPath(0x10015, 0, small, sizeof small), 0u);
    EXPECT_STREQ(small, "");
    char exact[22];
    EXPECT_EQ(MakeOpenItemPath(0x10015, 0, exact, sizeof exact), 21u);
    EXPECT_EQ(MakeOpenItemPath(0x10015, 0, nullptr, 64), 0u);
    EXPECT_EQ(MakeOpenItemPath(0x10015, 0, small, 0), 0u);
}

TEST(OpenItemPaths, AttachmentElements) {
    struct {
        const char* segment;
        bool attachment;
    } rows[] = {
        {"S0000012A.2", true},
        {"S0000012A-0000001C.3", true},
        {"0000012A-00000001.0", true},
        {"0000012A-00000001-0000001C.7", true},
        {"I0000001C.1", true},
        {"S0000012A", false},
        {"S0000012A.-1", false},
        {"0000012A-00000001.-1", false},
        {"FOV5-00000010.2", false},
        {"S0000012.2", false},        // seven digits
        {"S0000012A-0000001.3", false},
        {"S0000012A.", false},        // no index
        {"S0000012A.x", false},
        {"0000012A", false},
        {"0000012A-", false},
        {"Report.txt", false},
        {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(IsAttachmentPathElement(row.segment), row.attachment) << row.segment;
    EXPECT_FALSE(IsAttachmentPathElement(nullptr));
}

// Field 8106 holds the open-item code. A folder is special when its subtype matches the code's
// lower half, 21 being 0x15 of 0x10015, and when it carries no folder names of its own. For the
// other kinds the code has to suit the kind: 0x30006 goes with kind 1 and 0x30003 with kind 22. A
// null item counts as special.
TEST(OpenItemPaths, SpecialPathItems) {
    MLItem calendar = Item("Calendar", 2);
    calendar.SubType = 21;
    MLItem::SetFieldLong(&calendar, 8106, 0x10015);
    // The copies are taken before and after single changes, so each differs from calendar in one
    // respect: the subtype here, the folder names in the next.
    MLItem otherFolder = calendar;
    otherFolder.SubType = 1;
    MLItem named = calendar;
    AddFolderNames(&named, {"Top"});
    MLItem conference = Item("c", 1);
    MLItem::SetFieldLong(&conference, 8106, 0x30006);
    MLItem resume = Item("r", 22);
    MLItem::SetFieldLong(&resume, 8106, 0x30003);
    MLItem resumeAsConference = Item("r", 1);
    MLItem::SetFieldLong(&resumeAsConference, 8106, 0x30003);
    MLItem plain = Item("p", 2);
    struct {
        const char* name;
        const MLItem* item;
        bool special;
    } rows[] = {
        {"the calendar folder itself", &calendar, true},
        {"a folder of another subtype", &otherFolder, false},
        {"an item with folder names", &named, false},
        {"a conference of kind 6", &conference, true},
        {"a document of kind 3", &resume, true},
        {"a conference of kind 3", &resumeAsConference, false},
        {"no code", &plain, false},
        {"no item", nullptr, true},
    };
    for (const auto& row : rows) EXPECT_EQ(IsSpecialPathItem(row.item), row.special) << row.name;
}

TEST_F(Paths, LocalSiteFromTheLoginElseTheConfiguration) {
    s.SetLogin(0x77, kFolderIDsBuild);
    EXPECT_EQ(CacheLocalServerID(s), 0x77u);
    EXPECT_EQ(CachedLocalServerID(), 0x77u);
    // The record still contains 0x77, so getting 0x10 back shows that the fallback really went to
    // the configuration.
    s.hasLogin = false;
    EXPECT_EQ(CacheLocalServerID(s), kLocalSite);
    EXPECT_EQ(CachedLocalServerID(), kLocalSite);
}

// Folder paths by name and by id, with and without the login prefix and a special path.
TEST_F(Paths, InFolderPaths) {
    MLItem byName = Item("m", 4);
    // The last name contains a slash, which must come out as %2F so that it is not read as another
    // folder level.
    AddFolderNames(&byName, {"Top", "Q&A 7", "a/b?%"});
    MLItem oldNames = Item("m", 4);
    AddFolderNames(&oldNames, {"Mail", "<x>"}, 1003);
    // The item keeps its names next to the ids, which gives the rows that decline ids something to
    // fall back on.
    MLItem byID = byName;
    // The arguments are site, then id, and the site picks the form: the local site gives
    // S00000100, 0x80000005 gives FV5-0000001A, and 0xB gives 0000002C-0000000B.
    AddFolderID(&byID, kLocalSite, 0x100);
    AddFolderID(&byID, 0x80000005u, 0x1A);
    AddFolderID(&byID, 0xB, 0x2C);
    MLItem special = byName;
    MLItem::SetFieldLong(&special, 8106, 0x10015);
    // Code 0x30001 needs a client id in field 8105, which is missing. The row expects the bare
    // prefix and a result of 0, although the item does have folder names.
    MLItem noCID = byName;
    MLItem::SetFieldLong(&noCID, 8106, 0x30001);
    MLItem userPath = byID;
    MLItem::SetFieldLong(&userPath, 8106, 0x30009);
    MLItem::SetFieldLong(&userPath, 8105, 42);
    const std::string names = "Top/Q%26A%207/a%2Fb%3F%25/";
    const std::string ids = "S00000100/FV5-0000001A/0000002C-0000000B/";
    // The result tells which route was taken. By names it is the length of the names part, without
    // the leading slash, the login prefix or a special path; by ids it is 1; with nothing to write
    // it is 0. For the older names field, "Mail/%3Cx%3E/" gives 13.
    struct {
        const char* name;
        const MLItem* item;
        bool loggedIn, useIDs, noLoginPrefix;
        int16_t build;
        std::string path;
        size_t result;
    } rows[] = {
        {"names", &byName, false, true, false, kFolderIDsBuild, "/" + names, names.size()},
        {"names, logged in", &byName, true, true, false, kFolderIDsBuild, "/Login/" + names, names.size()},
        {"names, no prefix asked", &byName, true, true, true, kFolderIDsBuild, "/" + names, names.size()},
        {"the older names field", &oldNames, false, true, false, kFolderIDsBuild, "/Mail/%3Cx%3E/", 13},
        {"ids", &byID, false, true, false, kFolderIDsBuild, "/" + ids, 1},
        {"ids, logged in", &byID, true, true, false, kFolderIDsBuild, "/Login/" + ids, 1},
        {"ids not asked for", &byID, false, false, false, kFolderIDsBuild, "/" + names, names.size()},
        {"a core server without folder ids", &byID, false, true, false, kFolderIDsBuild - 1, "/" + names,
         names.size()},
        {"a special folder", &special, false, true, false, kFolderIDsBuild, "/__Open-Item/Calendar/" + names,
         names.size()},
        {"a user's path without a client id", &noCID, true, true, false, kFolderIDsBuild, "/Login/", 0},
        {"a user's path by ids", &userPath, false, true, false, kFolderIDsBuild, "/__Open-User/CID42/__Calendar/" + ids,
         1},
        {"no folders", nullptr, false, true, false, kFolderIDsBuild, "/", 0},
    };
    for (const auto& row : rows) {
        s.isUserLogin = row.loggedIn;
        // Ids are used from kFolderIDsBuild on. One build lower, the same item must be written by
        // its names.
        s.SetLogin(kLocalSite, row.build);
        char out[512] = "junk";
        size_t n = GenerateInFolder(s, row.item, out, sizeof out, row.useIDs, row.noLoginPrefix);
        EXPECT_EQ(out, row.path) << row.name;
        EXPECT_EQ(n, row.result) << row.name;
    }
    s.isUserLogin = 0;
}

// A chain deeper than one batch of ids is written whole when there is room; when there is not,
// the path ends after the last element that fits.
TEST_F(Paths, DeepFolderChains) {
    MLItem deep = Item("m", 4);
    AddFolderNames(&deep, {"x"});
    std::string want = "/";
    // Odd ids are on the local site and even ones on site 0xB, so elements of 10 and 18 characters
    // alternate. With the leading slash the whole path has 8,401 characters.
    for (uint32_t i = 1; i <= 600; i++) {
        AddFolderID(&deep, i % 2 ? kLocalSite : 0xB, i);
        char element[32];
        if (i % 2) snprintf(element, sizeof element, "S%08X/", i);
        else snprintf(element, sizeof element, "%08X-0000000B/", i);
        want += element;
    }
    // One byte more than the text, for the terminator.
    std::vector<char> out(want.size() + 1);
    EXPECT_NE(GenerateInFolder(s, &deep, out.data(), out.size(), true, false), 0u);
    EXPECT_EQ(std::string(out.data()), want);

    // One byte short, so the last element cannot be kept. The id 600 is 0x258, and its 18
    // characters are cut as a whole, leaving a path that still ends in a slash.
    std::vector<char> small(want.size());
    // Unlike MakeOpenItemPath, this leaves a usable prefix in the buffer when room runs out. The 0
    // is also what an item without folders gives, so it does not say which of the two happened.
    EXPECT_EQ(GenerateInFolder(s, &deep, small.data(), small.size(), true, false), 0u);
    std::string cut(small.data());
    EXPECT_EQ(want.rfind(cut, 0), 0u);
    EXPECT_EQ(cut.back(), '/');
    EXPECT_EQ(cut.size(), want.size() - strlen("00000258-0000000B/"));

    // There is room for the terminator alone, and not even the leading slash may be written.
    char none[1] = {'x'};
    EXPECT_EQ(GenerateInFolder(s, &deep, none, sizeof none, true, false), 0u);
    EXPECT_EQ(none[0], 0);
}

// The plain form has a leading slash and is HTML-escaped, while URI and ESCAPED have no leading
// slash. LENGTH counts the text before HTML escaping, so /Top/Q&A 7/<b> is 14. After URI or
// ESCAPED it counts the encoded text, giving 21 and 14. An unknown format is treated as plain.
TEST_F(Paths, InFolderColumn) {
    s.isUserLogin = 1;
    MLItem item = Item("m", 4);
    AddFolderNames(&item, {"Top", "Q&A 7", "<b>"});
    MLItem byID = item;
    AddFolderID(&byID, kLocalSite, 0x100);
    // Without folders the plain column is empty, but PATHFROMDESKTOP falls back to the path of the
    // page. It has no login prefix even though the user is logged in.
    MLItem bare = Item("m", 4);
    MLItem quoted = Item("m", 4);
    // A quote inside a script becomes \%27. For a script within a script that backslash is itself
    // escaped, which makes three of them.
    AddFolderNames(&quoted, {"it's", "a'b"});
    struct {
        const char* name;
        const MLItem* item;
        const char* format;
        const char* text;
    } rows[] = {
        {"plain", &item, nullptr, "/Top/Q&amp;A 7/&lt;b&gt;"},
        {"string", &item, "STRING", "/Top/Q&amp;A 7/&lt;b&gt;"},
        {"length", &item, "LENGTH", "14"},
        {"URI", &item, "URI", "Top/Q%26A%207/%3Cb%3E"},
        {"URI length", &item, "URI.LENGTH", "21"},
        {"for a script", &quoted, "ESCAPED", "it\\%27s/a\\%27b"},
        {"for a script, after URI", &quoted, "URI.ESCAPED", "it\\%27s/a\\%27b"},
        {"for a script in a script", &quoted, "ESCAPED2", "it\\\\\\%27s/a\\\\\\%27b"},
        {"for a script, length", &quoted, "ESCAPED.LENGTH", "14"},
        {"absolute", &item, "ABSOLUTE", "/Login/Top/Q%26A%207/%3Cb%3E/"},
        {"absolute by id", &byID, "absolute", "/Login/S00000100/"},
        {"from the desktop", &item, "PATHFROMDESKTOP", "/Top/Q%26A%207/%3Cb%3E/"},
        {"from the desktop without folders", &bare, "PATHFROMDESKTOP", "/Top/Middle/Low/"},
        {"no folders", &bare, nullptr, ""},
        {"unknown format", &item, "BOGUS", "/Top/Q&amp;A 7/&lt;b&gt;"},
    };
    for (const auto& row : rows) {
        const char* text = GetMLItemData(s, row.item, 15, row.format);
        // Comparing a null would tell little, so the test stops here and names the row.
        ASSERT_NE(text, nullptr) << row.name;
        EXPECT_STREQ(text, row.text) << row.name;
    }
    // The ITEM tag reaches the column by its keyword.
    EXPECT_EQ(tagtest::RunText(s, "<X-MG-LIST-ITEM InFolder URI>", &item), "Top/Q%26A%207/%3Cb%3E");
    s.isUserLogin = 0;
}

// Site rows for one test, the earlier ones put back after.
class SiteRows {
  public:
    // The maps are copied in the initializer list, before the body empties them. They are shared
    // by the whole process, so the destructor has to put them back whichever way the test ends.
    SiteRows() : fSites(HTTPSiteMap()), fDomains(HTTPDomainMap()) {
        HTTPSiteMap().Clear();
        HTTPDomainMap().Clear();
    }
    ~SiteRows() {
        HTTPSiteMap() = fSites;
        HTTPDomainMap() = fDomains;
    }
    // Kind 1 gets a certificate name and the other kinds an empty one.
    static void Add(const char* host, uint16_t port, int kind) {
        HTTPSLEntry r;
        snprintf(r.siteName, sizeof r.siteName, "demo");
        snprintf(r.hostName, sizeof r.hostName, "%s", host);
        snprintf(r.certificateName, sizeof r.certificateName, "%s", kind == 1 ? "server" : "");
        r.port = port;
        r.kind = kind;
        // An ASSERT returns from the function it stands in, so a failure here ends Add while the
        // calling test runs on.
        ASSERT_EQ(HTTPSiteMap().AddOrReplace(&r), 0);
    }

  private:
    CHTTPSLEntryMap fSites, fDomains;
};

// Files and special documents are linked on the content site when the request came to another
// host; folders and messages stay on the page's own site.
TEST_F(Paths, ContentSiteLinks) {
    // The object must live as long as the links are built, since its destructor restores the
    // earlier sites.
    SiteRows rows;
    SiteRows::Add("demo.example", 443, 1);
    SiteRows::Add("files.example", 8443, 1);
    s.isUserLogin = 1;
    snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
    MLItem file = Item("a b.txt", 6, {0x12A, kLocalSite, 0x1C});
    MLItem special = Item("<x>", 22, {0x12A, kLocalSite, 0});
    special.FormID = 20503;
    MLItem folder = Item("Q&A 7", 2);
    MLItem message = Item("m", 4, {0x12A, kLocalSite, 0x1C});
    // The lambda takes the form as given, yet links to the content site come back as full URLs
    // even for form 0. A bare element would be resolved against the page's own host.
    auto url = [&](const MLItem& item, int form) {
        char out[1024] = "junk";
        EXPECT_TRUE(MakeObjectURL(s, &item, form, false, out, sizeof out));
        return std::string(out);
    };
    // The setting may be written with or without a scheme, and host names compare without regard
    // to case. No web session is made in this test, so the expected links carry no ticket.
    struct {
        const char* name;
        const char* contentSite;
        const MLItem* item;
        int form;
        const char* url;
    } cases[] = {
        {"file, element asked", "files.example:8443", &file, 0,
         "https://files.example:8443/Login/Top/Middle/Low/a%20b.txt"},
        {"file, full URL asked", "https://files.example:8443", &file, 3,
         "https://files.example:8443/Login/Top/Middle/Low/a%20b.txt"},
        {"special document", "files.example:8443", &special, 1,
         "https://files.example:8443/Login/Top/Middle/Low/S0000012A.0/%3Cx%3E"},
        {"folder stays", "files.example:8443", &folder, 0, "Q%26A%207/"},
        {"message stays", "files.example:8443", &message, 2, "/Login/Top/Middle/Low/S0000012A-0000001C"},
        {"the request's own host", "DEMO.example", &file, 0, "a%20b.txt"},
        // A content site that is no configured site writes no base; the rest all the same.
        {"unknown site", "nowhere.example", &file, 0, "/Login/Top/Middle/Low/a%20b.txt"},
        {"no content site", "", &file, 0, "a%20b.txt"},
    };
    for (const auto& c : cases) {
        snprintf(s.settings.contentSite, sizeof s.settings.contentSite, "%s", c.contentSite);
        EXPECT_EQ(url(*c.item, c.form), c.url) << c.name;
    }
    s.settings.contentSite[0] = 0;
    s.requestHost[0] = 0;
    s.isUserLogin = 0;
}

// A link on the content site carries a ticket of the session that the content site cashes in
// under its host name, whatever form the setting names the site in; a setting that names the
// request's own host (with a port or a scheme) links on the page's own site.
TEST_F(Paths, ContentSiteTicketForItsHostName) {
    SiteRows rows;
    SiteRows::Add("demo.example", 443, 1);
    SiteRows::Add("files.example", 8443, 1);
    // Web sessions outlive a single session object, so they are cleared before the test and again
    // at its end.
    HTTPClearWebSessions();
    auto* conn = new CICMGConnObject(-1);
    // The connection is marked as logged in before the session is made on it.
    conn->fState = kConnLoggedIn;
    s.SetConnection(conn);
    // The tickets in the links below belong to this session, so the test cannot go on without it.
    ASSERT_NE(s.MakeSessionData("demo.example", "demo", "demo-pass", "", "", ""), nullptr);
    s.isUserLogin = 1;
    snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
    MLItem file = Item("a b.txt", 6, {0x12A, kLocalSite, 0x1C});
    struct {
        const char* setting;
        bool content;  // linked on the content site
    } cases[] = {
        {"files.example:8443", true},
        {"https://files.example:8443", true},
        {"https://files.example:8443/", true},
        {"files.example", true},
        {"FILES.example:8443", true},
        {"demo.example:443", false},
        {"https://demo.example", false},
    };
    for (const auto& c : cases) {
        snprintf(s.settings.contentSite, sizeof s.settings.contentSite, "%s", c.setting);
        char out[1024] = "junk";
        ASSERT_TRUE(MakeObjectURL(s, &file, 0, false, out, sizeof out)) << c.setting;
        const std::string url = out;
        const size_t at = url.find("?sticket=");
        // A link on the page's own site needs no ticket, and the comparison with the bare name
        // also shows that none was added.
        if (!c.content) {
            EXPECT_EQ(url, "a%20b.txt") << c.setting;
            continue;
        }
        EXPECT_EQ(url.rfind("https://files.example:8443/Login/", 0), 0u) << c.setting << ": " << url;
        // This must hold before the substr below: adding 9 to npos would wrap around to 8 and cut
        // the URL at the wrong place.
        ASSERT_NE(at, std::string::npos) << c.setting << ": " << url;
        // "?sticket=" has 9 characters. The rest of the URL is taken as the ticket, so anything
        // written after it would fail the length check.
        const std::string hex = url.substr(at + 9);
        ASSERT_EQ(hex.size(), 16u) << c.setting << ": " << url;
        // Sixteen hex digits are exactly 64 bits, so the value cannot overflow.
        const uint64_t ticket = strtoull(hex.c_str(), nullptr, 16);
        // A separate session object with no login of its own stands in for the request at the
        // content site, so the ticket has to be found in the shared sessions.
        CICHTTP probe;
        // The ticket is tied to the bare host name, without scheme or port, for each spelling of
        // the setting. The host that issued it must not accept it.
        EXPECT_TRUE(probe.FindSessionTicket("files.example", 0, ticket, false)) << c.setting << ": " << url;
        EXPECT_FALSE(probe.FindSessionTicket("demo.example", 0, ticket, false)) << c.setting << ": " << url;
    }
    s.settings.contentSite[0] = 0;
    s.requestHost[0] = 0;
    s.isUserLogin = 0;
    s.SetConnection(nullptr);
    // The test owns the connection. It is detached from s first, because s lives on until the
    // fixture is destroyed and would otherwise keep a dangling pointer.
    delete conn;
    HTTPClearWebSessions();
}

// ITEM with an element that names an object by its ids: without such an open object nothing is
// printed, not even for EXISTS, which then stands where the datum would.
TEST_F(Paths, PathElementSelectorThatNamesNothing) {
    MLItem item = Item("m", 4);
    for (const char* text : {"<X-MG-ITEM S0000012A Name>", "<X-MG-ITEM S0000012A EXISTS>",
                             "<X-MG-LIST-ITEM FOV5-0000001A Name>", "<X-MG-ITEM I0000001C.2 Name>", "<X-MG-LIST-ITEM I0000001C EXISTS>"})
        EXPECT_EQ(tagtest::RunText(s, text, &item), "") << text;
    // The entry a form picks first: none without a listing, so the link names nothing.
    EXPECT_EQ(tagtest::RunText(s, "<X-MG-LIST-ITEM-URI EXISTS>", &item), "1");
    // The link tag answers "0" for an entry that is not there, whereas the ITEM tag above prints
    // nothing at all for an object that is not open.
    EXPECT_EQ(tagtest::RunText(s, "<X-MG-LIST-ITEM-URI EXPLORERAUTOSELECT EXISTS>", &item), "0");
    EXPECT_EQ(tagtest::RunText(s, "<X-MG-LIST-ITEM-URI EXPLORERAUTOSELECT>", &item), "");
    // The keywords of the columns are never taken for such elements.
    EXPECT_EQ(tagtest::RunText(s, "<X-MG-LIST-ITEM EXISTS>", &item), "1");
    // Many of these start with S, F or I, letters that open an id form, or with C, which is a hex
    // digit and could open the pair form. What follows is not the run of hex digits such a form
    // needs, so the parser must turn them down and leave them to the column lookup.
    for (const char* keyword : {"Categories", "ColorSort", "CreateDate", "CreatorCID", "ConferenceCID", "Flag",
                                "FormID", "FileType", "FormTimeZone", "Icon", "InFolder", "ItemView", "ItemFID",
                                "Status", "SubType", "Size", "Subject", "SysID", "Select", "SyncID1", "SubForm",
                                "SearchHitCID", "Title", "ThreadID", "Tags"}) {
        ObjIDPathIDs ids;
        EXPECT_FALSE(ParseObjIDPathElement(keyword, &ids, nullptr)) << keyword;
    }
}

}  // namespace
