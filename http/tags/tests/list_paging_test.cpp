// The listing counts (NUMITEMS) and the pane paging (LIST-PAGE) of listing pages over a fake
// folder: every count keyword, the statistics counted once a request, the page numbers, counts,
// links and placing of a pane, and pages asked for outside the listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "data/ml_data.h"
#include "data/ml_item.h"
#include "data/view_filter.h"
#include "http/http_session.h"
#include "http/list_counts.h"
#include "http/list_view.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/url_parser.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "tag_items.h"

namespace {

// A session whose panes' views are the test's, counting how often a view is asked for.
class PagedSession : public CICHTTP {
  public:
    ZPErr CoreObjectViewFilter(int32_t rowMap, ViewFilter* out) override {
        viewCalls++;
        out->Reset();
        auto it = views.find(rowMap);
        if (it == views.end()) return 1081;
        *out = it->second;
        return 0;
    }
    ZPErr CoreWaitForObject() override {
        waits++;
        return waitResult;
    }
    int32_t CorePaneRowCount(int32_t pane) override { return pane == 1 ? lowerRows : upperRows; }
    std::map<int32_t, ViewFilter> views;
    int viewCalls = 0, waits = 0;
    ZPErr waitResult = 0;
    int32_t upperRows = 0, lowerRows = 0;
};

struct Entry {
    const char* name;
    uint8_t type, subType;
    uint16_t status;
};

class ListPaging : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        HTTPInstallTags();
        conn = new CICMGConnObject(-1);
        conn->fState = kConnLoggedIn;
        s.SetConnection(conn);
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/Top/Low/");
        page = tagtest::Item("Low", 2);
    }
    void TearDown() override {
        s.fCurrent = nullptr;
        if (folder) folder->Release();
        s.SetConnection(nullptr);
        delete conn;
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    // The current object: a folder listing the entries in order, its information counting them.
    void List(const std::vector<Entry>& entries) {
        if (folder) {
            s.fCurrent = nullptr;
            folder->Release();
        }
        folder = new CInetObject(conn, 2, nullptr);
        folder->ObjID = 71;
        folder->fObjType = 2;
        folder->fOwnItem.ObjType = 2;
        folder->fItemStore = new CMessageListData(160, nullptr);
        // A folder the user may not change is walked in the order of its rows, first to last.
        folder->CanEdit = false;
        folder->ContainerInfo = tContainerInfo{};
        int32_t index = 0;
        for (const Entry& e : entries) {
            MLItem m = tagtest::Item(e.name, e.type);
            m.Index = index++;
            m.SubType = e.subType;
            MLItem::SetStatus(&m, e.status);
            folder->StoreItem(&m);
            if (e.status & 0x10) folder->ContainerInfo.deletedCount++;
            else if (IsContainerType(e.type)) folder->ContainerInfo.subContainers++;
            else folder->ContainerInfo.items++;
        }
        folder->State.state = kObjReady;
        s.fCurrent = folder;
    }
    // n messages named m1 to mn.
    void ListMessages(int n) {
        names.clear();
        for (int i = 1; i <= n; i++) names.push_back("m" + std::to_string(i));
        std::vector<Entry> entries;
        for (const std::string& name : names) entries.push_back({name.c_str(), 4, 0, 0});
        List(entries);
    }
    std::string Run(const std::string& text) { return tagtest::RunText(s, text, LegacyListTagTable, &page, 1); }
    // A new request: the list view as the request's reset leaves it.
    void NewRequest() {
        static_cast<HTTPListViewRecord&>(s) = HTTPListViewRecord{};
        s.listCounts = HTTPListCounts{};
    }

    PagedSession s;
    MLItem page;
    CICMGConnObject* conn = nullptr;
    CInetObject* folder = nullptr;
    std::vector<std::string> names;
};

// Three containers, five messages (one of them deleted), a document, a text and a file.
const std::vector<Entry> kFolder = {
    {"Inbox", 2, 0, 0},          {"Team", 1, 0, 0},           {"Diary", 1, 21, 0},
    {"m1", 4, 0, 0x80},          {"m2", 4, 0, 0x08},          {"m3", 4, 0, 0x10},
    {"m4", 4, 0, 0x4000 | 0x08}, {"m5", 4, 0, 0x4000 | 0x28}, {"d1", 22, 0, 0x80},
    {"t1", 5, 0, 0},             {"f1", 6, 0, 0},
};

TEST_F(ListPaging, EveryCountKeyword) {
    List(kFolder);
    struct Row {
        const char* keyword;
        const char* want;
    } rows[] = {
        {"", "11"},  // deleted + folders + items of the container's information
        {"Total", "11"},
        {"Bogus", "11"},
        {"Leaves", "7"},
        {"Containers", "3"},
        {"Calendars", "1"},
        {"Deleted", "1"},
        {"Hidden", "0"},
        {"Visible", "10"},
        {"UnRead", "2"},
        {"unreadX", "2"},
        {"UnRead.Upper", "0"},
        {"unread.lower", "2"},
        {"UnSent", "1"},
        {"Sendable", "1"},
        {"Outgoing", "3"},
        {"Incoming", "1"},
        {"Folders", "1"},
        {"Conferences", "2"},
        {"TotalCalendars", "1"},
        {"Messages", "4"},
        {"Documents", "1"},
        {"Text", "1"},
        {"Uploaded", "1"},
        {"Communities", "0"},
        {"Upper", "3"},
        {"Lower", "7"},
        {"Both", "10"},
        {"Toolbar", "0"},
        {"MaxIndex", "11"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Run(std::string("<X-MG-NUMITEMS ") + r.keyword + ">"), r.want) << "row: NUMITEMS " << r.keyword;
}

// The panes' views change what the walks count: the lower pane showing incoming mail only hides
// the three outgoing messages; the connection's state showing deleted entries brings the deleted
// message back into the base and into the visible entries.
TEST_F(ListPaging, CountsThroughThePanesViews) {
    List(kFolder);
    ViewFilter incoming;
    incoming.Mode = 1;
    s.views[13100] = incoming;
    EXPECT_EQ(Run("<X-MG-NUMITEMS Visible>"), "7");
    EXPECT_EQ(Run("<X-MG-NUMITEMS Hidden>"), "3");
    EXPECT_EQ(Run("<X-MG-NUMITEMS Leaves>"), "4");
    s.views.clear();
    const uint16_t saved = s.fViewFilter.ShowFlags;
    s.fViewFilter.ShowFlags = ViewFilter::kDeleted;
    EXPECT_EQ(Run("<X-MG-NUMITEMS Visible>"), "11");
    EXPECT_EQ(Run("<X-MG-NUMITEMS Hidden>"), "0");
    s.fViewFilter.ShowFlags = saved;
}

// Outgoing messages that outnumber the messages leave Incoming below 0: it prints 0.
TEST_F(ListPaging, NegativeCountsPrintZero) {
    List({{"Inbox", 2, 0, 0x08}, {"Out", 2, 0, 0x08}});
    EXPECT_EQ(Run("<X-MG-NUMITEMS Incoming>"), "0");
}

// The listing's statistics are counted once for the request, however many tags read them; a new
// request counts them again.
TEST_F(ListPaging, StatisticsCountedOncePerRequest) {
    List(kFolder);
    const std::string tags =
        "<X-MG-NUMITEMS Messages> <X-MG-NUMITEMS Folders> <X-MG-NUMITEMS UnRead> <X-MG-NUMITEMS Documents> "
        "<X-MG-NUMITEMS Incoming> <X-MG-LIST-PAGE COUNT> <X-MG-LIST-PAGE NUMBER>";
    EXPECT_EQ(Run(tags), "4 1 2 1 1 1 1");
    EXPECT_EQ(s.viewCalls, 2) << "one look at each pane's view";
    EXPECT_EQ(Run(tags), "4 1 2 1 1 1 1");
    EXPECT_EQ(s.viewCalls, 2) << "the second page of the request reuses them";
    NewRequest();
    MLItem added = tagtest::Item("m6", 4);
    added.Index = 11;
    folder->StoreItem(&added);
    EXPECT_EQ(Run(tags), "5 1 2 1 2 1 1");
    EXPECT_EQ(s.viewCalls, 4);
}

// A listing still filling when the page began is waited for by the first tag; a failed wait
// prints nothing and leaves the listing pending.
TEST_F(ListPaging, WaitsForAPendingListing) {
    List(kFolder);
    s.listCounts.listingPending = true;
    s.waitResult = 1081;
    EXPECT_EQ(Run("<X-MG-NUMITEMS Messages>|<X-MG-LIST-PAGE COUNT>"), "|");
    EXPECT_TRUE(s.listCounts.listingPending);
    s.waitResult = 0;
    EXPECT_EQ(Run("<X-MG-NUMITEMS Messages>|<X-MG-NUMITEMS Messages>"), "4|4");
    EXPECT_EQ(s.waits, 3);
    EXPECT_FALSE(s.listCounts.listingPending);
    EXPECT_GE(s.listCounts.objectReadyMs, 0);
}

TEST_F(ListPaging, NoListingCountsZero) {
    EXPECT_EQ(Run("<X-MG-NUMITEMS Messages>|<X-MG-NUMITEMS>"), "0|0");
}

// A pane's page and order.
struct Page {
    int32_t start = 1, end = 32767, max = 32767, sort = 0, group = 0;
    uint16_t sortFlags = 0;
    HTTPPaneState Pane() const {
        HTTPPaneState p;
        p.start = start, p.end = end, p.max = max, p.sort = sort, p.group = group, p.sortFlags = sortFlags;
        return p;
    }
};

struct PageRow {
    const char* name;
    int listKind;
    int entries;
    Page lower;
    const char* tags;
    const char* want;
    Page after;  // the lower pane after the tags
};

std::string Describe(int32_t start, int32_t end, int32_t max, int32_t sort, int32_t group, uint16_t sortFlags) {
    return "start " + std::to_string(start) + " end " + std::to_string(end) + " max " + std::to_string(max) +
           " sort " + std::to_string(sort) + " group " + std::to_string(group) + " sortFlags " +
           std::to_string(sortFlags);
}
std::string Describe(const HTTPPaneState& p) { return Describe(p.start, p.end, p.max, p.sort, p.group, p.sortFlags); }
std::string Describe(const Page& p) { return Describe(p.start, p.end, p.max, p.sort, p.group, p.sortFlags); }

TEST_F(ListPaging, PagesOfTheLowerPane) {
    const PageRow rows[] = {
        {"page number", 5, 40, {21, 30, 10}, "<X-MG-LIST-PAGE>", "3", {21, 30, 10}},
        {"page number without a size", 5, 40, {21, 30, 0}, "<X-MG-LIST-PAGE>", "1", {21, 30, 0}},
        {"page size 1", 5, 40, {1, 1, 1}, "<X-MG-LIST-PAGE NUMBER>", "1", {1, 1, 1}},
        {"last row of page 2", 5, 40, {20, 29, 10}, "<X-MG-LIST-PAGE NUMBER>", "2", {20, 29, 10}},
        {"count, a part page", 5, 25, {1, 10, 10}, "<X-MG-LIST-PAGE COUNT>", "3", {1, 10, 10}},
        {"count, whole pages", 5, 20, {1, 10, 10}, "<X-MG-LIST-PAGE COUNT>", "2", {1, 10, 10}},
        {"count, no entries", 5, 0, {1, 10, 10}, "<X-MG-LIST-PAGE COUNT>", "0", {1, 10, 10}},
        {"no next page", 5, 15, {11, 20, 10}, "<X-MG-LIST-PAGE NEXT>", "[No More Items]", {11, 20, 10}},
        {"no next page, URL", 5, 15, {11, 20, 10}, "<X-MG-LIST-PAGE NEXT URL>", "", {11, 20, 10}},
        {"next page, cut to the listing", 5, 15, {1, 10, 10}, "<X-MG-LIST-PAGE NEXT class=\"n\">",
         "<a href=\"/Top/Low/?Lower=11-15\" class=\"n\">[Next 5 Items]</a>", {1, 10, 10}},
        {"next page, URL", 5, 35, {11, 20, 10}, "<X-MG-LIST-PAGE NEXT URL>", "/Top/Low/?Lower=21-30", {11, 20, 10}},
        {"next page of a listing with no kind", 0, 35, {1, 10, 10}, "<X-MG-LIST-PAGE NEXT URL>",
         "/Top/Low/?Lower=11-20", {1, 10, 10}},
        {"next page of both panes", 1, 35, {1, 10, 10}, "<X-MG-LIST-PAGE NEXT URL>",
         "/Top/Low/?Lower=11-20&Upper=1-32767", {1, 10, 10}},
        {"next page of both panes, as a link", 1, 35, {1, 10, 10}, "<X-MG-LIST-PAGE NEXT>",
         "<a href=\"/Top/Low/?Lower=11-20&amp;Upper=1-32767\" >[Next 10 Items]</a>", {1, 10, 10}},
        {"previous page", 5, 35, {21, 30, 10}, "<X-MG-LIST-PAGE PREV>", "<a href=\"/Top/Low/?Lower=11-20\" >[Previous 10 Items]</a>",
         {21, 30, 10}},
        {"previous page shorter than the size", 5, 35, {5, 14, 10}, "<X-MG-LIST-PAGE PREV URL>", "/Top/Low/?Lower=1-4",
         {5, 14, 10}},
        {"no previous page", 5, 35, {1, 10, 10}, "<X-MG-LIST-PAGE PREV>", "[No Previous Items]", {1, 10, 10}},
        {"upper pane names its pane", 5, 35, {1, 10, 10}, "<X-MG-LIST-PAGE UPPER PREV>", "[No Previous Folders]", {1, 10, 10}},
        {"plain start, end and max", 5, 35, {11, 20, 10}, "<X-MG-LIST-PAGE START>,<X-MG-LIST-PAGE LAST>,<X-MG-LIST-PAGE MAX>",
         "11,20,10", {11, 20, 10}},
        {"start and size", 5, 35, {1, 32767, 32767}, "<X-MG-LIST-PAGE START=1 MAX=20>", "", {1, 20, 20}},
        {"end and a negative size", 5, 45, {1, 32767, 32767}, "<X-MG-LIST-PAGE MAX=-20 END=40>", "", {21, 40, 20}},
        {"start and end", 5, 45, {1, 32767, 32767}, "<X-MG-LIST-PAGE FIRST=5 END=9>", "", {5, 9, 5}},
        {"size alone", 5, 45, {11, 32767, 32767}, "<X-MG-LIST-PAGE MAX=10>", "", {11, 20, 10}},
        {"an output cancels a placing", 5, 45, {11, 20, 10}, "<X-MG-LIST-PAGE START=1 NUMBER>", "2", {11, 20, 10}},
        {"default order", 5, 45, {1, 10, 10, 4, 2}, "<X-MG-LIST-PAGE SORT=0 GROUP=0>", "", {1, 10, 10, 0, 0, 0x10}},
        {"a sort with an output", 5, 45, {1, 10, 10, 4, 2}, "<X-MG-LIST-PAGE SORT=3 NUMBER>", "1", {1, 10, 10, 4, 2}},
        {"sort kept, group set", 5, 45, {1, 10, 10, 4, 0, 0x10}, "<X-MG-LIST-PAGE GROUP=-2>", "", {1, 10, 10, 4, -2, 0}},
        {"to an item without a size", 5, 45, {1, 32767, 0}, "<X-MG-LIST-PAGE PAGETOITEM=/Folder/Item>", "", {1, 32767, 0}},
        {"to an item", 5, 45, {1, 10, 10}, "<X-MG-LIST-PAGE PAGETOITEM=/Top/Low/m17>", "", {11, 20, 10}},
        {"to an item, size given", 5, 45, {1, 10, 10}, "<X-MG-LIST-PAGE MAX=-4 PAGETOITEM=m17/>", "", {17, 20, 4}},
        {"from an item", 5, 45, {1, 10, 10}, "<X-MG-LIST-PAGE PAGEFROMITEM=m17>", "", {17, 26, 10}},
        {"names compare exactly", 5, 45, {21, 30, 10}, "<X-MG-LIST-PAGE PAGEFROMITEM=M17>", "", {1, 10, 10}},
        {"up to an item", 5, 45, {1, 10, 10}, "<X-MG-LIST-PAGE MAX=-5 PAGEFROMITEM=m17>", "", {13, 17, 5}},
        {"up to an item, size after", 5, 45, {1, 10, 10}, "<X-MG-LIST-PAGE PAGEFROMITEM=m17 MAX=-5>", "", {1, 5, 5}},
        {"to an item not listed", 5, 45, {21, 30, 10}, "<X-MG-LIST-PAGE PAGETOITEM=nothing>", "", {1, 10, 10}},
    };
    for (const PageRow& r : rows) {
        NewRequest();
        ListMessages(r.entries);
        s.listKind = r.listKind;
        s.lowerPane = r.lower.Pane();
        EXPECT_EQ(Run(r.tags), r.want) << "row: " << r.name;
        EXPECT_EQ(Describe(s.lowerPane), Describe(r.after)) << "row: " << r.name;
    }
}

// A page from a request outside the listing shows the nearest page that is there: a Start before
// the first row the first page, a Start past the end (a huge one, or a folder emptied between
// two pages) the last page.
TEST_F(ListPaging, PagesOutsideTheListingAreBounded) {
    const PageRow rows[] = {
        {"negative start", 5, 45, {-1, 8, 10}, "<X-MG-LIST-PAGE>,<X-MG-LIST-PAGE PREV URL>", "1,", {1, 10, 10}},
        {"start past the end", 5, 45, {5001, 5010, 10}, "<X-MG-LIST-PAGE>,<X-MG-LIST-PAGE NEXT URL>", "5,", {41, 50, 10}},
        {"start past the end, a part page", 5, 45, {101, 110, 10}, "<X-MG-LIST-PAGE PREV URL>",
         "/Top/Low/?Lower=31-40", {41, 50, 10}},
        {"folder emptied", 5, 0, {51, 100, 50}, "<X-MG-LIST-PAGE>,<X-MG-LIST-PAGE NEXT URL>,<X-MG-LIST-PAGE PREV URL>",
         "1,,", {1, 50, 50}},
        {"no size", 5, 45, {500, 32767, 0}, "<X-MG-LIST-PAGE>,<X-MG-LIST-PAGE START>", "1,1", {1, 32767, 0}},
        {"end before start", 5, 45, {11, 3, 10}, "<X-MG-LIST-PAGE END>", "20", {11, 20, 10}},
    };
    for (const PageRow& r : rows) {
        NewRequest();
        ListMessages(r.entries);
        s.listKind = r.listKind;
        s.lowerPane = r.lower.Pane();
        EXPECT_EQ(Run(r.tags), r.want) << "row: " << r.name;
        EXPECT_EQ(Describe(s.lowerPane), Describe(r.after)) << "row: " << r.name;
    }
}

// The request's arguments choose the pane's page; what is not a page there leaves the first page.
TEST_F(ListPaging, RequestArgumentsPlaceThePane) {
    struct Row {
        const char* query;
        const char* want;  // the page number, the pane's start and end once the head sized the page
        int listKind;
    } rows[] = {
        {"Lower=21-30", "3 21 30", 5},
        {"items=11-20&Pane=1", "2 11 20", 5},
        {"Lower=-1", "1 1 10", 5},
        {"Lower=99999999999-99999999999", "1 1 10", 5},
        {"Lower=abc", "1 1 10", 5},
        {"Lower=4001-4010", "5 41 50", 5},
        {"Upper=5-9&Lower=31-40", "4 31 40", 1},
        {"", "1 1 10", 0},
    };
    for (const Row& r : rows) {
        NewRequest();
        ListMessages(45);
        s.pURLArgs.reset(new CURLArgList);
        s.pURLArgs->Parse(r.query, 65001);
        s.ProcessPaneArguments(true);
        EXPECT_EQ(s.listKind, r.listKind) << "row: " << r.query;
        EXPECT_EQ(Run("<X-MG-LIST-PAGE MAX=10><X-MG-LIST-PAGE> <X-MG-LIST-PAGE START> <X-MG-LIST-PAGE END>"), r.want)
            << "row: " << r.query;
    }
    s.pURLArgs.reset();
}

// Grouped pages count the rows of the pane's row map.
TEST_F(ListPaging, PagesByGroup) {
    ListMessages(45);
    s.lowerRows = 12;
    s.lowerPane = Page{1, 5, 5}.Pane();
    EXPECT_EQ(Run("<X-MG-LIST-PAGE COUNT PAGEBYGROUP>|<X-MG-LIST-PAGE COUNT>"), "3|9");
}

// The link texts come from the session's strings when it has them.
TEST_F(ListPaging, LinkTextsFromTheStrings) {
    ListMessages(30);
    HTTPLanguageStrings strings;
    strings.lists[{7501, 7}] = "Nothing more";
    strings.lists[{7501, 8}] = "%d more (100%%)";
    tagtest::DefaultStrings use(strings);
    s.resources.Activate("");
    s.listKind = 5;
    s.lowerPane = Page{1, 10, 10}.Pane();
    EXPECT_EQ(Run("<X-MG-LIST-PAGE NEXT>"), "<a href=\"/Top/Low/?Lower=11-20\" >10 more (100%)</a>");
    s.lowerPane = Page{21, 30, 10}.Pane();
    EXPECT_EQ(Run("<X-MG-LIST-PAGE NEXT>"), "Nothing more");
}

}  // namespace
