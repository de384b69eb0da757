// The tags of the request, the user and the clock, by tables of keywords in trusted and untrusted
// templates (each failing row is named): BROWSER, COOKIE, LANGUAGE, USER, DATE, SERVER-TIME,
// REQUEST-TIME, PERMISSIONS, MESSAGE-BOX, INVITE-LIST and REMINDER. Texts of the client reach the
// page encoded; the login's password never does.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "http/http_resources.h"
#include "http/http_session.h"
#include "http/http_sites.h"
#include "http/tags/tag_run.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "tag_items.h"
#include "zp/zp_date.h"
#include "zp/zp_endian.h"
#include "zp/zp_clock.h"
#include "zp/zp_task.h"

namespace {

struct Row {
    const char* tag;
    const char* want;
};

class TagRequest : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        HTTPInstallTags();
        item = tagtest::Item("Report", 1);
    }
    void TearDown() override {
        s.fCurrent = nullptr;
        for (CInetObject* o : objects) o->Release();
        s.SetConnection(nullptr);
        delete conn;
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    // The page of one tag; trusted as the server's own templates are, or not.
    std::string Run(const std::string& text, bool trusted = true) {
        return tagtest::RunText(s, text, table, &item, trusted ? 1 : 0);
    }
    void Table(const std::vector<Row>& rows, bool trusted = true) {
        for (const Row& r : rows) EXPECT_EQ(Run(r.tag, trusted), r.want) << "row: " << r.tag << (trusted ? "" : " (untrusted)");
    }
    // A session logged in as demo on a connection the test owns.
    void LogIn() {
        if (!conn) {
            conn = new CICMGConnObject(-1);
            conn->fState = kConnLoggedIn;
            s.SetConnection(conn);
        }
        s.isUserLogin = 1;
        s.userLoggedIn = 1;
        snprintf(s.userID, sizeof s.userID, "demo");
        snprintf(s.password, sizeof s.password, "demo-pass");
        snprintf(s.fullName, sizeof s.fullName, "Demo <User> & Co");
    }
    // The page's object, open as the current object of a connection the test owns: a container
    // or an item of the type, its rights and its window record (top, left, bottom, right, the
    // split byte).
    void Open(uint8_t type, uint32_t rights, std::array<int16_t, 4> rect = {}, uint8_t split = 0) {
        if (!conn) {
            conn = new CICMGConnObject(-1);
            conn->fState = kConnLoggedIn;
            s.SetConnection(conn);
        }
        // (Each object stays until the end: releasing one closes it on the connection.)
        object = new CInetObject(conn, type, nullptr);
        objects.push_back(object);
        object->ObjID = int16_t(70 + objects.size());
        object->fObjType = type;
        object->fObjFlags = rights;
        uint8_t* record = IsContainerType(type) ? reinterpret_cast<uint8_t*>(&object->ContainerInfo) + 4
                                                : reinterpret_cast<uint8_t*>(&object->ItemInfo) + 10;
        for (int i = 0; i < 4; i++) ZPStore16(record + 2 * i, uint16_t(rect[size_t(i)]));
        ZPStore16(record + 8, uint16_t(0x2000 | split));  // a sort key beside the split
        object->State.state = kObjReady;
        s.fCurrent = object;
        item.ObjType = type;
    }
    CICHTTP s;
    MLItem item;
    CICMGConnObject* conn = nullptr;
    CInetObject* object = nullptr;
    std::vector<CInetObject*> objects;
    const TagTableEntry* table = LegacyListTagTable;  // DATE and FORM-ENABLED: FormTagTable
};

TEST_F(TagRequest, BrowserFacts) {
    struct {
        const char* agent;
        std::vector<Row> rows;
    } agents[] = {
        {"Mozilla/4.0 (compatible; MSIE 5.5; Windows 98)",
         {{"<X-MG-BROWSER NAME>", "MSIE"}, {"<X-MG-BROWSER NAME.msie>", "1"}, {"<X-MG-BROWSER NAME.Firefox>", "0"},
          {"<X-MG-BROWSER VERSION>", "0x532"}, {"<X-MG-BROWSER VERSION.5.5>", "1"}, {"<X-MG-BROWSER VERSION.5.60>", "0"},
          {"<X-MG-BROWSER VERSION.5>", "1"}, {"<X-MG-BROWSER VERSION.6>", "0"}, {"<X-MG-BROWSER VERSION.4.99>", "1"},
          {"<X-MG-BROWSER OS>", "Windows 98"}, {"<X-MG-BROWSER OS.win>", "1"}, {"<X-MG-BROWSER OS.Mac>", "0"},
          {"<X-MG-BROWSER colour>", ""}}},
        // A single minor digit counts tens; the wanted minor number is taken as written.
        {"Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)",
         {{"<X-MG-BROWSER VERSION.5.5>", "0"}, {"<X-MG-BROWSER VERSION.5>", "1"}, {"<X-MG-BROWSER VERSION>", "0x500"}}},
        {"Mozilla/4.0 (compatible; MSIE 5.1; Windows 98)", {{"<X-MG-BROWSER VERSION.5.5>", "1"}}},
        {"Agent (x) 4.5", {{"<X-MG-BROWSER VERSION>", "0x432"}}},
        {"Agent (x) 4.51", {{"<X-MG-BROWSER VERSION>", "0x433"}}},
        {"Agent (x) 4.0.1", {{"<X-MG-BROWSER VERSION>", "0x401"}}},
        // The client's own text is encoded, whole or as one fact.
        {"Evil<script>/1.0 (<b>os</b>)",
         {{"<X-MG-BROWSER>", "Evil&lt;script&gt;/1.0 (&lt;b&gt;os&lt;/b&gt;)"},
          {"<X-MG-BROWSER NAME>", "Evil&lt;script&gt;"},
          {"<X-MG-BROWSER OS>", "&lt;b&gt;os&lt;/b&gt;"}}},
    };
    for (const auto& a : agents) {
        SCOPED_TRACE(a.agent);
        s.reqHeaders.Set("user-agent", a.agent);
        Table(a.rows);
        Table(a.rows, false);
    }
}

TEST_F(TagRequest, LongUserAgentIsEncodedAndCut) {
    std::string agent = std::string(8192 - 17, 'A') + "<script>x</script>";
    s.reqHeaders.Set("user-agent", agent.c_str());
    std::string out = Run("<X-MG-BROWSER>");
    EXPECT_LE(out.size(), 2047u);
    EXPECT_EQ(out.find('<'), std::string::npos);
    EXPECT_EQ(out.find_first_not_of('A'), std::string::npos);  // the cut falls before the markup
}

TEST_F(TagRequest, BrowserLanguageAndLanguage) {
    struct {
        const char* header;  // null: none
        const char* site;
        const char* browser;
        const char* language;
    } rows[] = {
        {"en-US,en;q=0.9", "", "en-US", "en-US"},
        {"fr;q=1", "", "fr", "fr;q=1"},
        {"de;q=0.8, en", "", "de", "de;q=0.8"},
        {nullptr, "", "en", ""},
        {"", "", "en", ""},
        {"<b>,en", "", "&lt;b&gt;", "&lt;b&gt;"},
        // The language of a language site wins over the browser's.
        {"de", "fr", "de", "fr"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.header ? r.header : "(none)");
        s.reqHeaders.Clear();
        if (r.header) s.reqHeaders.Set("accept-language", r.header);
        snprintf(s.curLanguage, sizeof s.curLanguage, "%s", r.site);
        EXPECT_EQ(Run("<X-MG-BROWSER language>"), r.browser);
        EXPECT_EQ(Run("<X-MG-LANGUAGE>"), r.language);
    }
}

TEST_F(TagRequest, Cookies) {
    s.reqHeaders.Set("cookie", "a=1; b=x y; h=5A; n=42; lt=<i>; e=; d=2026-03-29 02:30:00");
    std::vector<Row> rows = {
        {"<X-MG-COOKIE b VALUE>", "x y"},
        {"<X-MG-COOKIE b>", "x y"},
        {"<X-MG-COOKIE B>", "x y"},  // names in any case
        {"<X-MG-COOKIE b LENGTH>", "3"},
        {"<X-MG-COOKIE b EXISTS>", "1"},
        {"<X-MG-COOKIE other EXISTS>", "0"},
        {"<X-MG-COOKIE other LENGTH>", "0"},
        {"<X-MG-COOKIE other>", ""},
        {"<X-MG-COOKIE e EXISTS>", "1"},
        {"<X-MG-COOKIE e LENGTH>", "0"},
        {"<X-MG-COOKIE EXISTS>", "1"},
        {"<X-MG-COOKIE h HEXNUMBER>", "90"},
        {"<X-MG-COOKIE n NUMBER>", "42"},
        {"<X-MG-COOKIE n NUMBER,5>", "   42"},
        {"<X-MG-COOKIE n NUMBER,04x>", "002a"},
        {"<X-MG-COOKIE h HEXNUMBER,04>", "0090"},
        {"<X-MG-COOKIE other NUMBER>", "0"},
        {"<X-MG-COOKIE lt>", "&lt;i&gt;"},
        {"<X-MG-COOKIE lt LITERAL>", "<i>"},
        {"<X-MG-COOKIE lt whatever>", "&lt;i&gt;"},
        {"<X-MG-COOKIE>", "a=1; b=x y; h=5A; n=42; lt=&lt;i&gt;; e=; d=2026-03-29 02:30:00"},
        // A date at the spring change of many zones, printed as it was given.
        {"<X-MG-COOKIE d DATE,\"%Y-%m-%d %H:%M\">", "2026-03-29 02:30"},
        {"<X-MG-COOKIE d DATE \"%d/%m/%Y\">", "29/03/2026"},
    };
    Table(rows);
    Table(rows, false);
    s.reqHeaders.Clear();
    Table({{"<X-MG-COOKIE EXISTS>", "0"}, {"<X-MG-COOKIE>", ""}, {"<X-MG-COOKIE a EXISTS>", "0"}});
}

// Not logged in, every keyword of the account answers nothing or 0, trusted or not; logged in,
// the trusted template reads the user id, the untrusted one does not, and neither ever reads the
// password.
TEST_F(TagRequest, UserKeywords) {
    std::vector<Row> out = {{"<X-MG-USER AUTH>", "0"}, {"<X-MG-USER UserID>", ""}, {"<X-MG-USER Name>", ""},
                            {"<X-MG-USER Password>", ""}, {"<X-MG-USER CID>", ""},
                            {"<X-MG-USER nonsense>", ""}};
    Table(out);
    Table(out, false);
    LogIn();
    Table({{"<X-MG-USER AUTH>", "1"}, {"<X-MG-USER AUTHENTICATED>", "1"}, {"<X-MG-USER UserID>", "demo"},
           {"<X-MG-USER uid>", "demo"}, {"<X-MG-USER Name>", "Demo &lt;User&gt; &amp; Co"},
           {"<X-MG-USER Password>", ""}, {"<X-MG-USER PassBase64>", ""}, {"<X-MG-USER DiskQuota UNLIMITED>", "0"}});
    Table({{"<X-MG-USER AUTH>", "1"}, {"<X-MG-USER UserID>", ""}, {"<X-MG-USER Name>", "Demo &lt;User&gt; &amp; Co"},
           {"<X-MG-USER Password>", ""}, {"<X-MG-USER DiskUse>", ""}},
          false);
}

// Privileges are those of this connection's own login record: none without one (never another
// connection's), the reading ones only while not logged in as a user.
TEST_F(TagRequest, UserPrivileges) {
    std::vector<Row> none = {{"<X-MG-USER PRIV>", "0x0000000000000000"}, {"<X-MG-USER PRIV Chat>", "0"}};
    Table(none);
    Table(none, false);
    LogIn();
    // First set: Administrator (0), Chat (2), Search (8), ChgPassword (31); second set:
    // ViewPresence (0), Monitoring (20). Privilege n is bit 7 - (n mod 8) of byte n / 8.
    uint8_t* rec = conn->fLoginReply;
    rec[28] = 0x80 | 0x20;
    rec[29] = 0x80;
    rec[31] = 0x01;
    rec[38] = 0x80;
    rec[40] = 0x08;
    std::vector<Row> in = {
        {"<X-MG-USER PRIV>", "0x0010000180000105"},
        {"<X-MG-USER PRIV Administrator>", "1"},
        {"<X-MG-USER PRIV Chat Search>", "1"},
        {"<X-MG-USER PRIV Chat Upload>", "0"},
        {"<X-MG-USER PRIV Monitoring>", "1"},
        {"<X-MG-USER PRIV AppDev>", "0"},
        {"<X-MG-USER PRIV Mask=3 Value=1>", "1"},   // Administrator without Upload
        {"<X-MG-USER PRIV Mask=3 Value=3>", "0"},
        {"<X-MG-USER PRIV Mask2=1048576>", "1"},
        {"<X-MG-USER PRIV Chat Chat>", "0"},        // a name twice counts twice: 8, which is Mail
        {"<X-MG-USER PRIV nonsense>", "0x0010000180000105"},
    };
    Table(in);
    Table(in, false);
    // On a read-only site only the reading privileges remain.
    s.siteReadOnly = 1;
    Table({{"<X-MG-USER PRIV>", "0x0010000000000104"}, {"<X-MG-USER PRIV Administrator>", "0"}});
}

// A visitor not logged in as a user loses Search while the server's public searches are at their
// limit (a limit of 0 or below is none); a user logged in keeps it.
TEST_F(TagRequest, PublicSearchLimitTakesSearchFromVisitors) {
    LogIn();
    conn->fLoginReply[28] = 0x20;  // Chat
    conn->fLoginReply[29] = 0x80;  // Search
    const int32_t savedLimit = HTTPMaxPublicSearches();
    const int32_t savedCount = HTTPPublicSearchCount();
    struct {
        int32_t limit, running;
        bool loggedIn;
        const char* search;
        const char* privileges;
    } rows[] = {
        {3, 2, false, "1", "0x0000000000000104"},
        {3, 3, false, "0", "0x0000000000000004"},
        {3, 4, false, "0", "0x0000000000000004"},
        {1, 1, false, "0", "0x0000000000000004"},
        {0, 9, false, "1", "0x0000000000000104"},
        {-1, 9, false, "1", "0x0000000000000104"},
        {3, 3, true, "1", "0x0000000000000104"},
        {3, 0, false, "1", "0x0000000000000104"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("limit " + std::to_string(r.limit) + ", running " + std::to_string(r.running) +
                     (r.loggedIn ? ", logged in" : ", visitor"));
        HTTPSetMaxPublicSearches(r.limit);
        HTTPCountPublicSearch(r.running - HTTPPublicSearchCount());
        ASSERT_EQ(HTTPPublicSearchCount(), r.running);
        s.isUserLogin = s.userLoggedIn = r.loggedIn ? 1 : 0;
        std::vector<Row> rows = {{"<X-MG-USER PRIV Search>", r.search},
                                 {"<X-MG-USER PRIV>", r.privileges},
                                 {"<X-MG-USER PRIV Chat>", "1"}};
        Table(rows);
        Table(rows, false);
    }
    HTTPCountPublicSearch(savedCount - HTTPPublicSearchCount());
    HTTPSetMaxPublicSearches(savedLimit);
}

TEST_F(TagRequest, DatesOfTheItem) {
    ZPDateTimeRec rec{};
    rec.year = 2026;
    rec.month = 3;
    rec.day = 29;
    rec.hour = 2;
    rec.minute = 30;
    ZPSeconds date = 0;
    ASSERT_TRUE(ZPDateToSeconds(&rec, &date));
    item = tagtest::Item("Report", 1, {}, uint32_t(date));
    table = FormTagTable;
    std::vector<Row> rows = {{"<X-MG-DATE \"%Y-%m-%d %H:%M\">", "2026-03-29 02:30"},
                             {"<X-MG-DATE-SENT \"%Y-%m-%d %H:%M\">", "2026-03-29 02:30"},
                             {"<X-MG-DATE \"%d.%m.%y\">", "29.03.26"}};
    Table(rows);
    Table(rows, false);
    EXPECT_TRUE(std::regex_match(Run("<X-MG-DATE>"), std::regex(R"(Sun, 29 Mar 2026 02:30:00 .*)"))) << Run("<X-MG-DATE>");
}

TEST_F(TagRequest, ServerTimeZonesAndFormats) {
    std::vector<Row> rows = {{"<X-MG-SERVER-TIME UTC.TIMEZONE>", "181272576"},
                             {"<X-MG-SERVER-TIME UTC TIMEZONE>", "181272576"},
                             {"<X-MG-SERVER-TIME utc.timezone>", "181272576"},
                             {"<X-MG-SERVER-TIME USER.TIMEZONE>", "0"},
                             {"<X-MG-SERVER-TIME TIMEZONE>", "0"}};
    Table(rows);
    Table(rows, false);
    std::regex clock(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2}.*)");
    for (const char* t : {"<X-MG-SERVER-TIME>", "<X-MG-SERVER-TIME UTC>", "<X-MG-SERVER-TIME SERVER>"}) {
        std::string out = Run(t);
        EXPECT_TRUE(std::regex_match(out, clock)) << "row: " << t << ": " << out;
    }
    EXPECT_TRUE(std::regex_match(Run("<X-MG-SERVER-TIME UTC.\"%Y\">"), std::regex(R"(20\d\d)")));
}

TEST_F(TagRequest, RequestTimeMilestones) {
    Table({{"<X-MG-REQUEST-TIME OPEN.START>", "N/A"}, {"<X-MG-REQUEST-TIME LOGIN>", "N/A"},
           {"<X-MG-REQUEST-TIME HEADER>", "N/A"}, {"<X-MG-REQUEST-TIME TEMPLATE.END>", "N/A"}});
    s.timingMarks[10] = 5;
    s.timingMarks[11] = 12;
    Table({{"<X-MG-REQUEST-TIME TEMPLATE>", "7"}, {"<X-MG-REQUEST-TIME TEMPLATE.START>", "5"}});
    EXPECT_TRUE(std::regex_match(Run("<X-MG-REQUEST-TIME nonsense>"), std::regex(R"(\d+)")));
}

// RUNCOUNT: how often the connection's task has run, not a time. Outside the task kernel there is
// no task, and no run, however long the request has taken.
TEST_F(TagRequest, RequestTimeRunCountCountsTheTasksRuns) {
    s.requestStart = ZPMicroseconds() - 5000000;
    EXPECT_EQ(Run("<X-MG-REQUEST-TIME RUNCOUNT>"), "0");
    EXPECT_EQ(Run("<X-MG-REQUEST-TIME runcount>"), "0");
    // Only the whole word: anything longer is the elapsed time.
    EXPECT_GE(std::stoul(Run("<X-MG-REQUEST-TIME RUNCOUNTS>")), 5000ul);
    // In a task: the runs the kernel counted for it, which grow as it yields.
    static std::function<std::string(const std::string&)> run;
    static std::string before, after, want;
    run = [this](const std::string& text) { return Run(text); };
    ZPTaskRunKernel(0, nullptr, 0,
                    [](void*) -> ZPErr {
                        ZPTaskCreate(0x40000, [](ZPTaskID) {
                            for (int i = 0; i < 3; i++) ZPTaskYield();
                            before = run("<X-MG-REQUEST-TIME RUNCOUNT>");
                            for (int i = 0; i < 5; i++) ZPTaskYield();
                            after = run("<X-MG-REQUEST-TIME RUNCOUNT>");
                            ZPTaskTaskStats stats;
                            ZPTaskGetTaskStats(&stats, ZPTaskCurrent());
                            want = std::to_string(stats.runs);
                        }, nullptr);
                        ZPTaskLeaveCritical(false);
                        ZPTaskYield();
                        ZPTaskEnterCritical(false);
                        return 0;
                    },
                    nullptr);
    run = nullptr;
    EXPECT_EQ(after, want);
    EXPECT_GT(std::stoul(after), std::stoul(before)) << before << " " << after;
    EXPECT_GT(std::stoul(before), 0ul);
}

// Without an open object the rights are none; a request not logged in never sees more than the
// reading rights whatever the object grants. Notices of a session without a connection: none.
TEST_F(TagRequest, PermissionsAndNotices) {
    std::vector<Row> rows = {{"<X-MG-PERMISSIONS>", "0"},         {"<X-MG-PERMISSIONS HEX>", "0"},
                             {"<X-MG-PERMISSIONS Read>", "0"},    {"<X-MG-PERMISSIONS Delete>", "0"},
                             {"<X-MG-PERMISSIONS nonsense>", "0"}, {"<X-MG-MESSAGE-BOX>", "0"},
                             {"<X-MG-MESSAGE-BOX TEXT>", ""},     {"<X-MG-MESSAGE-BOX RESET>", ""},
                             {"<X-MG-INVITE-LIST LENGTH>", "0"},  {"<X-MG-INVITE-LIST ID 3>", "-1"},
                             {"<X-MG-REMINDER COUNT>", "0"},      {"<X-MG-REMINDER ID>", "-1"},
                             {"<X-MG-REMINDER LENGTH>", ""},      {"<X-MG-INVITE-LIST COUNT>", ""},
                             {"<X-MG-WINDOW LEFT>", "0"},         {"<X-MG-WINDOW SPLIT>", "0"}};
    Table(rows);
    Table(rows, false);
    table = FormTagTable;
    Table({{"<X-MG-FORM-ENABLED>", "1"}, {"<X-MG-FORM-ENABLED CALFIELDS>", "0"}});
    // The calendar fields the page's dispatcher found for the form's container.
    s.calFieldsMode = 1;
    Table({{"<X-MG-FORM-ENABLED CALFIELDS>", "1"}, {"<X-MG-FORM-ENABLED>", "1"}});
    s.calFieldsMode = 3;
    Table({{"<X-MG-FORM-ENABLED calfields>", "3"}, {"<X-MG-FORM-ENABLED CALFIELDS extra>", "3"}});
    s.calFieldsMode = 0;
    s.siteReadOnly = 1;
    Table({{"<X-MG-FORM-ENABLED>", "0"}});
}

// WINDOW of the page's object: a container's stored window, split 50 when it stores none; an
// item's own, or its form's default rectangle and split (in pixels of the height) when it stores
// none. The printed split is the stored byte less one.
TEST_F(TagRequest, WindowOfContainersAndItems) {
    auto strings = std::make_shared<HTTPLanguageStrings>();
    auto rect = [](std::array<int16_t, 4> r) {
        std::string bytes(8, '\0');
        for (int i = 0; i < 4; i++) ZPStore16(bytes.data() + 2 * i, uint16_t(r[size_t(i)]));
        return HTTPResourceItem{false, 0, bytes, 0};
    };
    strings->items[{40u, 2, 0}] = rect({5, 6, 205, 406});   // form 40: a rectangle and a split
    strings->items[{40u, 19, 0}] = {true, 50, "", 0};
    strings->items[{41u, 2, 0}] = {false, 0, "7bytes!", 0};  // form 41: no rectangle of 8 bytes
    strings->items[{41u, 19, 0}] = {true, 50, "", 0};
    strings->items[{42u, 19, 0}] = {false, 0, "50", 0};       // form 42: a split that is no number
    std::shared_ptr<const HTTPLanguageStrings> saved = HTTPGetLanguageStrings("");
    HTTPSetLanguageStrings("", strings);
    s.resources.Activate("");

    const std::vector<const char*> keys = {"LEFT", "RIGHT", "TOP", "BOTTOM", "WIDTH", "HEIGHT",
                                           "SPLIT", "SPLITPOS", "SPLITPOS.V"};
    struct {
        const char* what;
        uint8_t type;
        uint16_t form;
        std::array<int16_t, 4> rect;
        uint8_t split;
        std::vector<const char*> want;  // in the order of keys
    } rows[] = {
        {"container, no split stored", 2, 0, {0, 0, 400, 600}, 0, {"0", "600", "0", "400", "600", "400", "50", "300", "200"}},
        {"container, split byte 31", 2, 0, {0, 0, 400, 600}, 31, {"0", "600", "0", "400", "600", "400", "30", "180", "120"}},
        {"container, reversed corners", 19, 0, {-10, -20, 90, -220}, 0,
         {"-20", "-220", "-10", "90", "200", "100", "50", "100", "50"}},
        {"item, split byte 41", 7, 40, {10, 20, 110, 320}, 41, {"20", "320", "10", "110", "300", "100", "40", "120", "40"}},
        // An item's own rectangle, its form's split: 50 pixels of 100.
        {"item, form's split", 7, 40, {10, 20, 110, 320}, 0, {"20", "320", "10", "110", "300", "100", "50", "150", "50"}},
        {"item, no form defaults", 7, 0, {10, 20, 110, 320}, 0, {"20", "320", "10", "110", "300", "100", "0", "0", "0"}},
        {"item, split that is no number", 7, 42, {10, 20, 110, 320}, 0, {"20", "320", "10", "110", "300", "100", "0", "0", "0"}},
        // No rectangle of its own: the form's, and its split over that height (50 of 200).
        {"item, form's rectangle", 7, 40, {0, 0, 0, 0}, 0, {"6", "406", "5", "205", "400", "200", "25", "100", "50"}},
        {"item, zero width", 7, 40, {10, 20, 110, 20}, 3, {"6", "406", "5", "205", "400", "200", "2", "8", "4"}},
        // A default of the wrong size is not a rectangle: the height stays 0 and so does the split.
        {"item, no 8-byte rectangle", 7, 41, {0, 0, 0, 0}, 0, {"0", "0", "0", "0", "0", "0", "0", "0", "0"}},
    };
    for (const auto& r : rows) {
        Open(r.type, 0, r.rect, r.split);
        item.FormID = r.form;
        for (size_t k = 0; k < keys.size(); k++)
            EXPECT_EQ(Run(std::string("<X-MG-WINDOW ") + keys[k] + ">"), r.want[k]) << "row: " << r.what << ", " << keys[k];
        EXPECT_EQ(Run("<X-MG-WINDOW split>"), r.want[6]) << "row: " << r.what << " (any case)";
        EXPECT_EQ(Run("<X-MG-WINDOW splitpos.v>"), r.want[8]) << "row: " << r.what << " (any case)";
        EXPECT_EQ(Run("<X-MG-WINDOW SPLITPOSV>"), r.want[7]) << "row: " << r.what << " (no ninth character)";
        EXPECT_EQ(Run("<X-MG-WINDOW SPLITS>"), "") << "row: " << r.what;
    }
    // No object open: "0" for every keyword.
    s.fCurrent = nullptr;
    item.ObjType = 7;
    for (const char* k : keys) EXPECT_EQ(Run(std::string("<X-MG-WINDOW ") + k + ">"), "0") << k;
    HTTPSetLanguageStrings("", saved);
}

// FORM-ENABLED: a form may be edited unless the site is read-only or the request may not change the
// page's object (no Write right; a request not logged in as a user has the reading rights only).
TEST_F(TagRequest, FormEnabledByTheSiteAndTheObjectsRights) {
    table = FormTagTable;
    struct {
        const char* what;
        bool readOnlySite;
        bool loggedIn;
        int64_t rights;  // -1: no object open
        const char* want;
    } rows[] = {
        {"nothing open", false, false, -1, "1"},
        {"nothing open, logged in", false, true, -1, "1"},
        {"read-only site", true, false, -1, "0"},
        {"writable object", false, true, 0x20, "1"},
        {"folder that grants writing", false, true, 0x4029, "1"},
        {"everything but writing", false, true, 0x3FFFDF, "0"},
        {"history only", false, true, 0x10000, "0"},
        {"writable object, not logged in", false, false, 0x3FFFFF, "0"},
        {"writable object, read-only site", true, true, 0x3FFFFF, "0"},
    };
    for (const auto& r : rows) {
        s.fCurrent = nullptr;
        if (r.rights >= 0) Open(2, uint32_t(r.rights));
        if (r.loggedIn) LogIn();
        else s.isUserLogin = s.userLoggedIn = 0;
        if (r.rights >= 0) s.fCurrent = object;
        s.siteReadOnly = r.readOnlySite;
        EXPECT_EQ(Run("<X-MG-FORM-ENABLED>"), r.want) << "row: " << r.what;
        EXPECT_EQ(Run("<X-MG-FORM-ENABLED whatever>"), r.want) << "row: " << r.what;
        EXPECT_EQ(Run("<X-MG-FORM-ENABLED CALFIELDS>"), "0") << "row: " << r.what;
        s.siteReadOnly = 0;
    }
}

}  // namespace
