// The request utilities of listings over a folder of the session's own: a page placed on a named
// entry as the listing is walked, the view a listing's pane asks for (kinds, show options, filter
// mode, filters, sort and grouping) and the walk through it, validation keys issued and accepted
// per site, the site's host name and the forms the web pages edit. Each table row that fails
// prints its case.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "data/item_kinds.h"
#include "data/ml_data.h"
#include "data/ml_item.h"
#include "data/schema.h"
#include "data/view_filter.h"
#include "http/http_session.h"
#include "http/list_counts.h"
#include "http/list_view.h"
#include "http/vkey_table.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"

namespace {

class ListSession : public CICHTTP {
  public:
    CVKeyTable* CoreVKeyTable() override { return keys ? &table : nullptr; }
    ZPErr CoreIdleStep() override {
        idleSteps++;
        return idleResult;
    }
    CVKeyTable table;
    bool keys = true;
    int idleSteps = 0;
    ZPErr idleResult = 0;
};

struct Entry {
    std::string name;
    uint8_t type = 4;
    uint16_t status = 0;
    uint64_t size = 0;
    uint32_t thread = 0;
};

class ListRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        conn = new CICMGConnObject(-1);
        conn->fState = kConnLoggedIn;
        s.SetConnection(conn);
    }
    void TearDown() override {
        s.fCurrent = nullptr;
        if (folder) folder->Release();
        s.SetConnection(nullptr);
        delete conn;
        HTTPSetPaneFilterInstaller(nullptr);
    }
    // The current object: a folder listing the entries in order; walked first to last unless the
    // user may change it (then newest first).
    void List(const std::vector<Entry>& entries, bool mayChange = false) {
        folder = new CInetObject(conn, 2, nullptr);
        folder->ObjID = 71;
        folder->fObjType = 2;
        folder->fOwnItem.ObjType = 2;
        folder->fOwnItem.typeBlock[0] = 2;
        folder->fItemStore = new CMessageListData(160, nullptr);
        folder->CanEdit = mayChange;
        int32_t index = 0;
        for (const Entry& e : entries) {
            MLItem m;
            m.Index = index;
            m.ObjType = e.type;
            m.typeBlock[0] = e.type;
            m.name[0] = uint8_t(e.name.size());
            memcpy(m.name + 1, e.name.data(), e.name.size());
            m.size = e.size;
            MLItem::SetStatus(&m, e.status);
            MLItem::SetMessageID64(&m, uint32_t(100 + index), 10);
            if (e.thread) MLItem::SetThreadID64(&m, e.thread, 10);
            folder->StoreItem(&m);
            index++;
        }
        folder->State.state = kObjReady;
        // The kind's schema of built-in columns, which sorts by them.
        if (CSchema* schema = folder->GetSchema()) schema->BuildColumns(2, 0);
        s.fCurrent = folder;
    }
    // m1 .. mn.
    void Messages(int n, bool mayChange = false) {
        std::vector<Entry> entries;
        for (int i = 1; i <= n; i++) entries.push_back({"m" + std::to_string(i)});
        List(entries, mayChange);
    }
    // The names the session's walk gives, joined by ",".
    std::string Walk() {
        std::string out;
        MLItem* item = nullptr;
        for (int32_t r = s.GetFirstMLItemPtr(&item, 1, nullptr); r == 0 && item; r = s.GetNextMLItemPtr(&item, 1, nullptr)) {
            if (!out.empty()) out += ",";
            out.append(reinterpret_cast<const char*>(item->name + 1), item->name[0]);
        }
        return out;
    }

    ListSession s;
    CICMGConnObject* conn = nullptr;
    CInetObject* folder = nullptr;
};

std::string Bounds(int32_t start, int32_t end) { return std::to_string(start) + "-" + std::to_string(end); }

// A page placed on an entry: the page of |max| entries that holds it, the page that begins at it,
// the page that ends at it (a negative size from the entry); an offset moves the entry's place; a
// size of 0 is refused before any page arithmetic; an entry not listed leaves the start.
TEST_F(ListRequests, PagePlacedOnAnEntry) {
    Messages(50);
    const struct {
        const char* name;
        bool fromItem;
        const char* item;
        int32_t start, max;
        const char* bounds;
        bool found;
    } rows[] = {
        {"to the entry", false, "m26", 0, 10, "21-30", true},
        {"from the entry", true, "m26", 0, 10, "26-35", true},
        {"ending at the entry", true, "m26", 0, -10, "17-26", true},
        {"ending at an entry near the top", true, "m4", 0, -10, "1-4", true},
        {"to the entry, negative size", false, "m26", 0, -10, "21-30", true},
        {"an offset before the entry", false, "m26", -2, 10, "21-30", true},
        {"an offset after it", false, "m26", 5, 10, "31-40", true},
        {"the first entry", false, "m1", 0, 10, "1-10", true},
        {"by its ids", false, "00000079-0000000A", 0, 10, "21-30", true},
        {"names compare exactly", false, "M26", 0, 10, "0-9", false},
        {"not listed", false, "nothing", 5, 10, "5-14", false},
        {"no page size", false, "m26", 0, 0, "1-32767", false},
        {"no page size from the entry", true, "m26", 7, 0, "1-32767", false},
        {"the largest size", false, "m26", 0, -2147483647, "1-2147483647", true},
    };
    for (const auto& r : rows) {
        int32_t start = r.start, end = -99;
        bool found = false;
        EXPECT_EQ(s.FindItemPage(r.fromItem, r.item, &start, &end, r.max, false, &found), 0) << r.name;
        EXPECT_EQ(Bounds(start, end), r.bounds) << "row: " << r.name;
        EXPECT_EQ(found, r.found) << "row: " << r.name;
    }
    // A null item text, or null bounds, place nothing and do not fail.
    int32_t start = 3, end = 0;
    EXPECT_EQ(s.FindItemPage(false, nullptr, &start, &end, 10, false), 0);
    EXPECT_EQ(Bounds(start, end), "3-12");
    EXPECT_EQ(s.FindItemPage(false, "m1", nullptr, &end, 10, false), 0);
}

// The place counts the entries as the listing is walked (a folder the user may change newest
// first); a walk in progress goes on where it was; an idle step every thousand entries, whose
// failure ends the search with the bounds of what was counted.
TEST_F(ListRequests, PagePlacedAsTheListingIsWalked) {
    Messages(50, true);
    int32_t start = 0, end = 0;
    EXPECT_EQ(s.FindItemPage(false, "m26", &start, &end, 10, false), 0);
    EXPECT_EQ(Bounds(start, end), "21-30");  // m50 .. m26: 24 entries before it
    start = 0;
    EXPECT_EQ(s.FindItemPage(false, "m50", &start, &end, 10, false), 0);
    EXPECT_EQ(Bounds(start, end), "1-10");

    // The listing's walk, three entries in, is where it was after a search.
    MLItem* item = nullptr;
    ASSERT_EQ(s.GetFirstMLItemPtr(&item, 1, nullptr), 0);
    ASSERT_EQ(s.GetNextMLItemPtr(&item, 1, nullptr), 0);
    ASSERT_EQ(s.GetNextMLItemPtr(&item, 1, nullptr), 0);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(item->name + 1), item->name[0]), "m48");
    start = 0;
    s.FindItemPage(true, "m1", &start, &end, 10, false);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(item->name + 1), item->name[0]), "m48");
    ASSERT_EQ(s.GetNextMLItemPtr(&item, 1, nullptr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(item->name + 1), item->name[0]), "m47");

    // 2,500 entries: two idle steps before the last one; a failing step ends the search.
    s.fCurrent = nullptr;
    folder->Release();
    folder = nullptr;
    Messages(2500);
    start = 0;
    EXPECT_EQ(s.FindItemPage(false, "m2500", &start, &end, 100, false), 0);
    EXPECT_EQ(s.idleSteps, 2);
    EXPECT_EQ(Bounds(start, end), "2401-2500");
    s.idleResult = 1081;
    start = 0;
    bool found = true;
    EXPECT_EQ(s.FindItemPage(false, "m2500", &start, &end, 100, false, &found), 1081);
    EXPECT_FALSE(found);
    EXPECT_EQ(Bounds(start, end), "0-99");
}

// A listing's view from the pane's state: the kinds a one-pane or typed listing shows, the show
// options, the filter mode, the sort and grouping; the walk goes through it, and the pane's row
// map counts what it shows.
TEST_F(ListRequests, ViewOfAPane) {
    const std::vector<Entry> entries = {
        {"Sub", 2, 0, 100},    {"c", 4, 0x80, 5, 1},  {"a", 4, 0, 10, 2},     {"old", 4, 0x10, 1, 1},
        {"b", 4, 0x80, 20, 1}, {"Doc", 22, 0, 40, 3},
    };
    const struct {
        const char* name;
        int32_t listKind;
        uint16_t kinds;
        uint32_t viewFlags;
        int32_t sort, group;
        uint16_t sortFlags;
        int32_t filterMode;
        bool mayChange;
        bool applied;
        const char* walk;
        int32_t visible;
    } rows[] = {
        {"nothing asked", 0, 0, 0, 0, 0, 0, 0, false, false, "Sub,c,a,b,Doc", 5},
        {"nothing asked, newest first", 0, 0, 0, 0, 0, 0, 0, true, false, "Doc,b,a,c,Sub", 5},
        {"the lower pane's items", 5, 0, 0, 0, 0, 0, 0, false, true, "c,a,b,Doc", 4},
        {"the upper pane's containers", 4, 0, 0, 0, 0, 0, 0, false, true, "Sub", 1},
        {"typed: documents", 18, 0x20, 0, 0, 0, 0, 0, false, true, "Doc", 1},
        {"deleted shown", 0, 0, 0x0004, 0, 0, 0, 0, false, true, "Sub,c,a,old,b,Doc", 6},
        {"unread only", 5, 0, 0x8000, 0, 0, 0, 0, false, true, "c,b", 2},
        {"by name", 5, 0, 0, 8, 0, HTTPPaneState::kSortHere, 0, false, true, "a,b,c,Doc", 4},
        {"by name, descending", 5, 0, 0, -8, 0, HTTPPaneState::kSortHere, 0, false, true, "Doc,c,b,a", 4},
        {"by size", 0, 0, 0, 7, 0, HTTPPaneState::kSortHere, 0, false, true, "c,a,b,Doc,Sub", 5},
        {"by size, grouped by status", 5, 0, 0, 7, 4, HTTPPaneState::kSortHere, 0, false, true, "c,b,a,Doc", 4},
        {"grouped by a column the schema lacks: not grouped", 5, 0, 0, 7, 39, HTTPPaneState::kSortHere, 0, false, true,
         "c,a,b,Doc", 4},
        {"filter mode 2: unread", 5, 0, 0, 0, 0, 0, 2, false, true, "c,b", 2},
        {"the list's own order, first to last", 5, 0, 0, 0, 0, HTTPPaneState::kSortOwnAscending | HTTPPaneState::kSortHere, 0,
         true, true, "c,a,b,Doc", 4},
        {"the list's own order, last to first", 5, 0, 0, 0, 0, HTTPPaneState::kSortOwnDescending | HTTPPaneState::kSortHere,
         0, false, true, "Doc,b,a,c", 4},
    };
    for (const auto& r : rows) {
        List(entries, r.mayChange);
        static_cast<HTTPListViewRecord&>(s) = HTTPListViewRecord{};
        s.listCounts = HTTPListCounts{};
        s.listKind = r.listKind;
        s.listCategories[0] = r.kinds;
        s.viewFlags = r.viewFlags;
        HTTPPaneState& p = s.lowerPane;
        p.sort = r.sort;
        p.group = r.group;
        p.sortFlags = r.sortFlags;
        p.filterMode = r.filterMode;
        const int32_t pane = r.listKind == 4 ? 0 : 1;
        if (pane == 0) s.upperPane = p;
        int32_t applied[3] = {};
        EXPECT_EQ(HTTPApplyListView(s, pane, applied), r.applied) << "row: " << r.name;
        EXPECT_TRUE(HTTPSameListSort(s.Pane(pane == 1), applied)) << "row: " << r.name;
        EXPECT_EQ(Walk(), r.walk) << "row: " << r.name;
        s.ComputeListStats();
        EXPECT_EQ(s.listCounts.Visible(pane), r.visible) << "row: " << r.name;
        s.fCurrent = nullptr;
        folder->Release();
        folder = nullptr;
        s.fViewFilter.Reset();
    }
}

// The filters of a pane are the installer's to build; what it installs decides, and a listing
// asked for nothing afterwards shows everything again on the same container.
bool OnlyNamedB(CICHTTP&, const HTTPPaneState& pane, ViewFilter* view) {
    if (pane.columnFilter != "b") return false;
    view->SetCustomFilter([](const MLItem* item, void** data, int32_t op, void** other) -> int32_t {
        if (op == 0) return item && item->name[0] == 1 && item->name[1] == 'b';
        if (op == 2) return 1;
        if (op == 3 && other) *other = data ? *data : nullptr;
        return 1;
    }, nullptr);
    return true;
}

TEST_F(ListRequests, FiltersOfAPaneAndTheNextListing) {
    List({{"a"}, {"b"}, {"c"}});
    int32_t applied[3] = {};
    s.listKind = 5;
    s.lowerPane.columnFilter = "b";
    // Without an installer the texts are not applied.
    EXPECT_TRUE(HTTPApplyListView(s, 1, applied));
    EXPECT_EQ(Walk(), "a,b,c");
    HTTPSetPaneFilterInstaller(OnlyNamedB);
    EXPECT_TRUE(HTTPApplyListView(s, 1, applied));
    EXPECT_EQ(Walk(), "b");
    s.ComputeListStats();
    EXPECT_EQ(s.listCounts.lowerVisible, 1);
    // The next request on the cached container asks for nothing: its counts are the whole
    // listing's again, and its walk is the session's own.
    static_cast<HTTPListViewRecord&>(s) = HTTPListViewRecord{};
    s.listCounts = HTTPListCounts{};
    s.fViewFilter.Reset();
    EXPECT_FALSE(HTTPApplyListView(s, 1, applied));
    s.ComputeListStats();
    EXPECT_EQ(s.listCounts.lowerVisible, 3);
    EXPECT_EQ(Walk(), "a,b,c");
}

// Validation keys: issued per site host from the secure source, accepted once and only for the
// site they were issued for; a key accepted earlier in the request, or the mark that an operation
// used one, stays.
TEST_F(ListRequests, ValidationKeysIssuedAndAccepted) {
    snprintf(s.serverHostName, sizeof s.serverHostName, "server.example");
    snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
    snprintf(s.curServerAlias, sizeof s.curServerAlias, "Demo");
    const uint32_t key = s.GetVKey(false), other = s.GetVKey(true);
    ASSERT_NE(key, 0u);
    ASSERT_NE(other, key);
    // A key of another site of the same session.
    snprintf(s.requestHost, sizeof s.requestHost, "files.example");
    const uint32_t foreign = s.GetVKey(true);
    snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
    const struct {
        const char* name;
        uint32_t offered;
        int32_t before, after;
        bool result;
    } rows[] = {
        {"a key of this site", key, 0, int32_t(key), true},
        {"the same key again", key, 0, 0, false},
        {"a key of another site", foreign, 0, 0, false},
        {"never issued", 0x12345678u, 0, 0, false},
        {"zero", 0, 0, 0, false},
        {"after a login that counts as a key", other, -1, int32_t(other), true},
        {"after an operation used a key", foreign, -2, -2, true},
    };
    for (const auto& r : rows) {
        s.vkeyState = r.before;
        EXPECT_EQ(s.AcceptVKey(r.offered), r.result) << "row: " << r.name;
        EXPECT_EQ(s.vkeyState, r.after) << "row: " << r.name;
    }
    // The foreign key is still good on its own site.
    snprintf(s.requestHost, sizeof s.requestHost, "files.example");
    s.vkeyState = 0;
    EXPECT_TRUE(s.AcceptVKey(foreign));
    // Without the connection's table nothing is accepted.
    s.keys = false;
    s.vkeyState = 0;
    EXPECT_FALSE(s.AcceptVKey(key));
}

// "VKey" in the request's arguments is offered and taken out; a key used twice is refused.
TEST_F(ListRequests, KeysFromTheRequestArguments) {
    snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
    s.isUserLogin = 1;
    const uint32_t key = s.GetVKey(true);
    char query[64];
    snprintf(query, sizeof query, "VKey=%08X&Delete=1", unsigned(key));
    for (int pass = 0; pass < 2; pass++) {
        s.vkeyState = 0;
        s.pURLArgs = std::make_unique<CURLArgList>();
        s.pURLArgs->Parse(query, 65001);
        s.ProcessPaneArguments(true);
        EXPECT_EQ(s.vkeyState, pass == 0 ? int32_t(key) : 0) << pass;
        EXPECT_EQ(s.pURLArgs->Count(), 1);
        EXPECT_FALSE(s.pURLArgs->Has("VKey"));
    }
}

TEST_F(ListRequests, SiteHostName) {
    snprintf(s.serverHostName, sizeof s.serverHostName, "server.example");
    snprintf(s.localAddress, sizeof s.localAddress, "127.0.0.1");
    EXPECT_STREQ(s.GetSiteHostName(), "server.example");
    snprintf(s.curServerAlias, sizeof s.curServerAlias, "Demo");
    EXPECT_STREQ(s.GetSiteHostName(), "127.0.0.1");
    snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
    EXPECT_STREQ(s.GetSiteHostName(), "demo.example");
}

// Forms the web pages edit: the calendar forms and 71, never 105 and its kin, and by number for a
// form without a resource of its own.
TEST_F(ListRequests, FormsTheWebPagesEdit) {
    const struct {
        int32_t form;
        bool known;
    } rows[] = {{161, true}, {163, true}, {11212, true}, {71, true}, {105, false}, {106, false}, {119, false},
                {123, false}, {901, false}, {94, true}, {95, false}, {97, false}, {98, true}, {139, true},
                {140, false}, {1, true}};
    for (const auto& r : rows) EXPECT_EQ(s.IsKnownFormID(r.form), r.known) << "form " << r.form;
}

}  // namespace
