// Preference fields of a request over scripted user and site preferences (which source each field
// id is taken from, code pages, counts over both), the sort of a listing (the view filter applied,
// the stored columns and direction, the three ways to clear it, columns the listing does not have)
// and the thread rows opened and closed by "Expand" and "Collapse".
#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "data/schema.h"
#include "data/view_filter.h"
#include "http/http_session.h"
#include "http/prefs_fields.h"
#include "inetcli/field_value.h"

namespace {

// A list of 32-bit values (fieldID, index, value).
struct Val {
    int16_t id;
    int32_t index;
    int32_t value;
};
// Adds to the list without emptying it first, so several calls can build up one record, as the
// tests below do field by field.
void Fill(FieldList* list, const std::vector<Val>& values) {
    for (const Val& v : values) {
        FieldValue f{};
        ClearFieldValue(&f);
        SetFieldValueLong(&f, v.value, v.id, v.index);
        PlaceFieldValue(list, &f);
        ClearFieldValue(&f);
    }
}

struct Lists {
    FieldList user{}, site{};
    Lists() {
        InitFieldList(&user, 0);
        InitFieldList(&site, 0);
    }
    ~Lists() {
        FreeFieldList(&user);
        FreeFieldList(&site);
    }
};

// The site records by "host|language"; every lookup is counted.
std::map<std::string, std::vector<Val>>& Sites() {
    // One map for the whole test program, which is why the Prefs fixture empties it both before
    // and after a test. A request without a language has a key that ends in the bar, such as
    // "files.example|".
    static std::map<std::string, std::vector<Val>> sites;
    return sites;
}
int gLookups = 0;
bool SiteRecord(const char* host, const char* language, FieldList* out, uint16_t* codePage) {
    // Counted before the lookup, so a site without a record counts too. On a miss neither the list
    // nor the code page is touched.
    gLookups++;
    auto it = Sites().find(std::string(host) + "|" + language);
    if (it == Sites().end()) return false;
    Fill(out, it->second);
    *codePage = 1252;
    return true;
}

// A session whose user preferences are scripted. The user's code page is 65001 and the site's
// 1252, so the code page alone tells which source answered.
class PrefsSession : public CICHTTP {
  public:
    FieldList user{};
    bool hasUser = true;
    PrefsSession() {
        InitFieldList(&user, 0);
        // No request is parsed in these tests, so the host and language that make up the site
        // record's key, here "demo.example|en", are written directly.
        snprintf(requestHost, sizeof requestHost, "demo.example");
        snprintf(curLanguage, sizeof curLanguage, "en");
    }
    ~PrefsSession() override { FreeFieldList(&user); }
    // With hasUser off the session has no user list at all, which is a different case from a list
    // that is empty.
    const FieldList* CoreUserPrefs() override { return hasUser ? &user : nullptr; }
    uint16_t CoreUserPrefsCharset() override { return 65001; }
};

class Prefs : public ::testing::Test {
  protected:
    void SetUp() override {
        Sites().clear();
        gLookups = 0;
        HTTPSetSitePrefsRecordSource(SiteRecord);
    }
    void TearDown() override {
        HTTPSetSitePrefsRecordSource(nullptr);
        Sites().clear();
    }
};

// A missing field becomes -999, a value that no test stores, so a null pointer shows up as a plain
// mismatch instead of a crash.
int32_t Number(const FieldValue* v) { return v ? GetFieldValueNumber(v, false) : -999; }

TEST_F(Prefs, EachFieldIdHasItsSource) {
    // Every id in both records: the user's value is 1, the site's 2.
    const int16_t ids[] = {100, 5598, 5599, 5700, 5999, 6000, 6100, 6999, 7000, 7200, 7500, 7501, 13000};
    // The ids sit on both sides of each change of source. The user's value is wanted at 5598,
    // 6000, 6999 and 7501, the site's at 5599, 5999, 7000 and 7500.
    const int32_t want[] = {1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2, 1, 1};
    PrefsSession s;
    std::vector<Val> site;
    for (int16_t id : ids) {
        Fill(&s.user, {{id, 0, 1}});
        site.push_back({id, 0, 2});
    }
    Sites()["demo.example|en"] = site;
    for (size_t i = 0; i < sizeof ids / sizeof ids[0]; i++) {
        uint16_t cp = 0;
        EXPECT_EQ(Number(s.GetPrefsField(ids[i], 0, &cp)), want[i]) << ids[i];
        // cp starts at 0 for each id, so the code page must be set by this call and must match the
        // source of the value.
        EXPECT_EQ(cp, want[i] == 1 ? 65001 : 1252) << ids[i];
        EXPECT_EQ(PrefsFieldUserFirst(ids[i]), want[i] == 1) << ids[i];
    }
    // One lookup of the site's record serves them all.
    EXPECT_EQ(gLookups, 1);
}

TEST_F(Prefs, UserFirstFieldsFallBackOnTheSite) {
    PrefsSession s;
    Fill(&s.user, {{5700, 0, 1}});
    Sites()["demo.example|en"] = {{6100, 0, 2}, {6100, 1, 3}};
    // 6100 is the user's field, but the user lacks it; 5700 is never the user's.
    EXPECT_EQ(Number(s.GetPrefsField(6100, 1)), 3);
    // The user's list does hold 5700, and the site's record does not, yet the answer is null: the
    // user's value is not used even as a last resort.
    EXPECT_EQ(s.GetPrefsField(5700, 0), nullptr);
    // Without any site preferences only the user's remain.
    s.hasUser = true;
    Sites().clear();
    // The first session has already looked up its site record and keeps it, so emptying Sites() is
    // only seen by a new session.
    PrefsSession t;
    Fill(&t.user, {{6100, 0, 7}});
    EXPECT_EQ(Number(t.GetPrefsField(6100, 0)), 7);
    EXPECT_EQ(t.GetPrefsField(5700, 0), nullptr);
    EXPECT_EQ(t.FindSitePrefs(), nullptr);
}

TEST_F(Prefs, TheSiteRecordFollowsTheRequestsSiteAndLanguage) {
    PrefsSession s;
    Sites()["demo.example|en"] = {{5700, 0, 10}};
    Sites()["demo.example|de"] = {{5700, 0, 20}};
    Sites()["files.example|"] = {{5700, 0, 30}};
    EXPECT_EQ(Number(s.GetPrefsField(5700, 0)), 10);
    snprintf(s.curLanguage, sizeof s.curLanguage, "de");
    EXPECT_EQ(Number(s.GetPrefsField(5700, 0)), 20);
    snprintf(s.requestHost, sizeof s.requestHost, "files.example");
    s.curLanguage[0] = 0;
    EXPECT_EQ(Number(s.GetPrefsField(5700, 0)), 30);
    // Three reads under three different keys make three lookups. A change of host or of language
    // alone is enough to replace the kept record.
    EXPECT_EQ(gLookups, 3);
    // The next request looks again (the configuration may have been reloaded in between).
    Sites()["files.example|"] = {{5700, 0, 31}};
    // The host and language still select "files.example|" afterwards, so reading 31 instead of 30
    // shows that Reset dropped the kept record.
    s.Reset();
    EXPECT_EQ(Number(s.GetPrefsField(5700, 0)), 31);
}

// The count is the number of different indexes over both sources, not the sum of the two counts.
// User indexes 0 and 2 with site indexes 1, 5 and 6 give 5, while 0 and 1 with 0, 1 and 2 give 3.
TEST_F(Prefs, CountsOverBothSources) {
    struct Case {
        int16_t id;
        std::vector<int32_t> user, site;  // the indexes each holds
        bool userPrefs;
        int32_t want;
    } cases[] = {
        {6100, {0, 1}, {0, 1, 2}, true, 3},
        {6100, {0, 2}, {1}, true, 3},
        {6100, {0, 2}, {1, 5, 6}, true, 5},
        {6100, {0, 1, 2}, {}, true, 3},
        {6100, {}, {0, 1}, true, 2},
        {6100, {}, {}, true, 0},
        {6100, {}, {}, false, 0},
        {6100, {}, {0, 3}, false, 2},
        {5700, {0, 1, 2, 3}, {0}, true, 1},  // never the user's
        {7200, {0, 1, 2}, {0}, true, 3},     // counted from both, though read from the site only
    };
    for (const Case& c : cases) {
        PrefsSession s;
        s.hasUser = c.userPrefs;
        for (int32_t i : c.user) Fill(&s.user, {{c.id, i, 1}});
        std::vector<Val> site;
        for (int32_t i : c.site) site.push_back({c.id, i, 2});
        // An empty site list stands for a site without any record, so the lookup fails instead of
        // returning an empty list.
        if (!c.site.empty()) Sites()["demo.example|en"] = site;
        else Sites().clear();
        // Other fields of the records do not count.
        Fill(&s.user, {{int16_t(c.id + 1), 0, 1}});
        EXPECT_EQ(s.CountPrefsField(c.id), c.want) << c.id << " user " << c.user.size() << " site " << c.site.size();
    }
}

// ---- list sort ----

class SortSession : public CICHTTP {
  public:
    FieldList fields{};
    CSchema schema;
    // With this value a sort can be stored on the server. The test of the right to change replaces
    // it with 0x01, and the same call then writes to the form fields.
    uint32_t rights = 0x40;
    uint16_t type = 2;
    std::vector<ViewFilter> applied;
    std::vector<uint16_t> appliedFlags;  // as given: a copy of a filter drops the owner's bit 0x0100
    std::vector<int32_t> appliedRowMaps;
    std::vector<Val> serverWrites;
    int winfoUpdates = 0;
    SortSession() { InitFieldList(&fields, 0); }
    ~SortSession() override { FreeFieldList(&fields); }
    // The session's own list serves both as the current sort that is read and as the place where a
    // new one is stored, so tests fill it beforehand and look into it afterwards.
    FieldList* CoreFormFields() override { return &fields; }
    CSchema* CoreObjectSchema() override { return &schema; }
    uint32_t CoreObjectRights() override { return rights; }
    uint16_t CoreObjectType() override { return type; }
    ZPErr CoreSetViewFilter(const ViewFilter* filter, int32_t rowMap) override {
        applied.push_back(*filter);
        appliedFlags.push_back(filter->ShowFlags);
        appliedRowMaps.push_back(rowMap);
        return 0;
    }
    // The value must arrive as four bytes, the most significant first, so 00 00 00 01 is recorded
    // as 1. The answer is always 0, so a failing write is not played through.
    ZPErr CoreSetFormField(int16_t, int16_t fieldID, int32_t index, int16_t, const void* value, uint64_t length) override {
        EXPECT_EQ(length, 4u);
        const auto* b = static_cast<const uint8_t*>(value);
        serverWrites.push_back({fieldID, index, int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3])});
        return 0;
    }
    ZPErr CoreUpdateWInfo() override {
        winfoUpdates++;
        return 0;
    }
    // Looks at index 0 only, and gives -999 for a field that was never stored.
    int32_t Stored(int16_t id) {
        const FieldValue* v = FindFieldValue(&fields, id, 0);
        return v ? GetFieldValueNumber(v, false) : -999;
    }
};

// A kind pair whose second byte is not '*', so the listing of deleted entries stays out of these
// tests.
const uint8_t kMail[2] = {2, 0};

TEST(ListSort, ColumnsAndDirections) {
    struct Case {
        // Columns are asked for from 1 on, with the sign as direction, while the filter counts
        // from 0. So -3 becomes column 2 descending, and -4 as secondary becomes column 3. A
        // secondary of 0 gives -1, since 0 would be a real column.
        int32_t p, q;
        int32_t sortColumn, groupColumn;
        bool ascending, secondaryDescending;
    } cases[] = {
        {-3, 2, 2, 1, false, false},
        {2, -4, 1, 3, true, true},
        {1, 0, 0, -1, true, false},
        {-1, -1, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        SortSession s;
        ASSERT_EQ(s.SetListSortOrder(c.p, c.q, 0, kMail, 13000, 0), 0);
        ASSERT_EQ(s.applied.size(), 1u);
        const ViewFilter& f = s.applied[0];
        SCOPED_TRACE(std::to_string(c.p) + "," + std::to_string(c.q));
        EXPECT_TRUE(f.ShowFlags & ViewFilter::kRowMapView);
        EXPECT_EQ(f.SortColumn, c.sortColumn);
        EXPECT_EQ(f.GroupColumn, c.groupColumn);
        EXPECT_EQ((f.ShowFlags & ViewFilter::kAscending) != 0, c.ascending);
        // Here kCollapsed carries the direction of the secondary column and is set when that one
        // is descending. kAscending speaks for the primary column only.
        EXPECT_EQ((f.ShowFlags & ViewFilter::kCollapsed) != 0, c.secondaryDescending);
        EXPECT_FALSE(s.appliedFlags[0] & 0x0100);
        EXPECT_TRUE(f.ShowFlags & ViewFilter::kRowMapNumber);
        EXPECT_EQ(f.ViewKindParam, 0);
        // Stored nowhere.
        EXPECT_EQ(GetFieldCount(&s.fields), 0);
        EXPECT_TRUE(s.serverWrites.empty());
    }
}

TEST(ListSort, ClearingModes) {
    struct Case {
        uint32_t flags;
        bool unsorted, ascending;
    } cases[] = {
        {0x10, false, true},
        {0x20, true, false},
        {0x40, true, true},
    };
    for (const Case& c : cases) {
        SortSession s;
        // A current sort is present and the call below asks for columns 4 and 2 as well. A
        // clearing flag must win over both, which leaves SortColumn at 0 and GroupColumn at -1.
        Fill(&s.fields, {{13065, 0, 3}, {13075, 0, 1}});
        ASSERT_EQ(s.SetListSortOrder(4, 2, c.flags, kMail, 13000, 0), 0);
        ASSERT_EQ(s.applied.size(), 1u);
        const ViewFilter& f = s.applied[0];
        SCOPED_TRACE(c.flags);
        EXPECT_FALSE(f.ShowFlags & ViewFilter::kRowMapView);
        EXPECT_EQ(f.SortColumn, 0);
        EXPECT_EQ(f.GroupColumn, -1);
        // Read from the flags as they were given, because the copied filter has lost this bit.
        // Modes 0x20 and 0x40 set it and 0x10 does not, although none of the three leaves a sorted
        // view.
        EXPECT_EQ((s.appliedFlags[0] & 0x0100) != 0, c.unsorted);
        EXPECT_EQ((f.ShowFlags & ViewFilter::kAscending) != 0, c.ascending);
        EXPECT_FALSE(f.ShowFlags & ViewFilter::kCollapsed);
    }
}

TEST(ListSort, StoredInTheFormFieldsHere) {
    SortSession s;
    ASSERT_EQ(s.SetListSortOrder(-3, -2, 1, kMail, 13100, -1), 0);
    // The field is the base plus 65 and holds the column counted from 0, with the top bit set for
    // descending: -3 gives column 2 and so 0x80000002. The secondary column is at base plus 75,
    // without a direction.
    EXPECT_EQ(uint32_t(s.Stored(13165)), 0x80000002u);
    EXPECT_EQ(s.Stored(13175), 1);
    EXPECT_EQ(s.Stored(13184), 2);  // the secondary is descending
    EXPECT_TRUE(s.serverWrites.empty());
    // The base 13100 chooses the second view.
    ASSERT_EQ(s.applied.size(), 1u);
    EXPECT_EQ(s.applied[0].ViewKindParam, 1);
    // The call passed -1 as row map, and the base 13100 turned it into 1.
    EXPECT_EQ(s.appliedRowMaps[0], 1);
    // Kept, a plain "sort as stored" gives the same view again.
    ASSERT_EQ(s.SetListSortOrder(0, 2, 1, kMail, 13100, 1), 0);
    ASSERT_EQ(s.applied.size(), 2u);
    EXPECT_EQ(s.applied[1].SortColumn, 2);
    EXPECT_FALSE(s.applied[1].ShowFlags & ViewFilter::kAscending);
    EXPECT_EQ(s.applied[1].GroupColumn, 1);
    // The call asked for an ascending secondary 2, but with a primary of 0 the stored sort is used
    // whole. The bit set here comes from the stored 13184, not from the arguments.
    EXPECT_TRUE(s.applied[1].ShowFlags & ViewFilter::kCollapsed);
    // An ascending secondary flips the stored bit back.
    ASSERT_EQ(s.SetListSortOrder(1, 3, 1, kMail, 13100, 1), 0);
    EXPECT_EQ(s.Stored(13165), 0);
    EXPECT_EQ(s.Stored(13175), 2);
    // The field went from 2 to 0, so an ascending secondary must be written out too. Otherwise the
    // direction of the sort before would stay with the new column.
    EXPECT_EQ(s.Stored(13184), 0);
}

TEST(ListSort, StoredOnTheServerOnlyWithTheRightToChange) {
    SortSession s;
    ASSERT_EQ(s.SetListSortOrder(2, 1, 2, kMail, 13000, 0), 0);
    // Just the primary and the secondary column are written. The secondary is ascending and no
    // direction was stored before, so the field for its direction is left alone.
    ASSERT_EQ(s.serverWrites.size(), 2u);
    EXPECT_EQ(s.serverWrites[0].id, 13065);
    EXPECT_EQ(s.serverWrites[0].value, 1);
    EXPECT_EQ(s.serverWrites[1].id, 13075);
    EXPECT_EQ(s.serverWrites[1].value, 0);
    EXPECT_EQ(s.winfoUpdates, 1);
    EXPECT_EQ(GetFieldCount(&s.fields), 0);

    SortSession r;
    // Without the right the call still succeeds, but the sort goes to the form fields and neither
    // a server write nor a window info update is made.
    r.rights = 0x01;
    ASSERT_EQ(r.SetListSortOrder(2, 1, 2, kMail, 13000, 0), 0);
    EXPECT_TRUE(r.serverWrites.empty());
    EXPECT_EQ(r.winfoUpdates, 0);
    EXPECT_EQ(r.Stored(13065), 1);
    EXPECT_EQ(r.Stored(13075), 0);
}

TEST(ListSort, NothingAskedTakesThePanesSort) {
    SortSession s;
    // The pane's sort uses the same signed numbers from 1 as the arguments: -2 is column 1
    // descending and 3 is column 2. It is reached here because nothing is asked for and the form
    // fields are empty.
    s.paneSort[0] = -2;
    s.paneSort[1] = 3;
    ASSERT_EQ(s.SetListSortOrder(0, 0, 0, kMail, 13000, 0), 0);
    ASSERT_EQ(s.applied.size(), 1u);
    EXPECT_EQ(s.applied[0].SortColumn, 1);
    EXPECT_FALSE(s.applied[0].ShowFlags & ViewFilter::kAscending);
    EXPECT_EQ(s.applied[0].GroupColumn, 2);
}

TEST(ListSort, AnUnknownColumnLeavesTheCurrentSort) {
    SortSession s;
    // The current sort is column 3 ascending, since the top bit is clear, with column 1 as
    // ascending secondary. The call asks to store its sort, yet these fields must keep their
    // values when the column is unknown.
    Fill(&s.fields, {{13065, 0, 3}, {13075, 0, 1}});
    // Column 29999 is neither a built-in column nor one the schema can make.
    ASSERT_EQ(s.SetListSortOrder(30000, -30000, 1, kMail, 13000, 0), 0);
    ASSERT_EQ(s.applied.size(), 1u);
    EXPECT_EQ(s.applied[0].SortColumn, 3);
    EXPECT_TRUE(s.applied[0].ShowFlags & ViewFilter::kAscending);
    EXPECT_EQ(s.applied[0].GroupColumn, 1);
    EXPECT_FALSE(s.applied[0].ShowFlags & ViewFilter::kCollapsed);
    EXPECT_EQ(s.Stored(13065), 3);
    EXPECT_EQ(s.Stored(13075), 1);
    // Without any current sort the listing stays unsorted.
    SortSession t;
    ASSERT_EQ(t.SetListSortOrder(30000, 0, 0, kMail, 13000, 0), 0);
    EXPECT_FALSE(t.applied[0].ShowFlags & ViewFilter::kRowMapView);
}

TEST(ListSort, FoldersListedWithAllEntriesShowDeleted) {
    // The second byte '*' asks for all entries. It turns on the deleted ones for an object of type
    // 2, the default of SortSession, but not for type 8.
    const uint8_t all[2] = {2, '*'};
    SortSession s;
    ASSERT_EQ(s.SetListSortOrder(1, 0, 0, all, 13000, 0), 0);
    EXPECT_TRUE(s.applied[0].ShowFlags & ViewFilter::kDeleted);
    EXPECT_EQ(s.listShowsDeleted, 1);
    SortSession m;
    m.type = 8;
    ASSERT_EQ(m.SetListSortOrder(1, 0, 0, all, 13000, 0), 0);
    EXPECT_FALSE(m.applied[0].ShowFlags & ViewFilter::kDeleted);
    EXPECT_EQ(m.listShowsDeleted, 0);
}

TEST(ListSort, WithoutAKindPairTheViewIsUnsorted) {
    SortSession s;
    // A saved row from an earlier view must be reset to -1 here. The call also asks for a sort and
    // for storing it, and without a kind pair neither happens.
    s.savedRow[0] = 12;
    ASSERT_EQ(s.SetListSortOrder(-3, 2, 1, nullptr, 13000, 0), 0);
    ASSERT_EQ(s.applied.size(), 1u);
    EXPECT_FALSE(s.applied[0].ShowFlags & ViewFilter::kRowMapView);
    EXPECT_TRUE(s.applied[0].ShowFlags & ViewFilter::kAscending);
    EXPECT_EQ(s.applied[0].ViewKindParam, 0);
    EXPECT_EQ(s.savedRow[0], -1);
    EXPECT_EQ(GetFieldCount(&s.fields), 0);
}

// ---- expand and collapse ----

class RowSession : public CICHTTP {
  public:
    // Keyed by the last part of a path alone. Folder names such as "Inbox" are not in the map, so
    // a test passes only if the lookup is made with that last part.
    std::map<std::string, std::pair<int16_t, int32_t>> names;  // name -> container, index
    int16_t current = 100;
    // What the row change reports. 1 lets the operation answer 0, and 0 makes it answer 1081
    // although the item was found.
    int32_t changes = 1;
    std::vector<std::string> calls;
    int16_t CoreCurrentObjID() override { return current; }
    // On a miss the outputs stay as the caller set them, so only the returned false tells that
    // nothing was found.
    bool CoreFindByName(const char* name, int16_t* objID, int32_t* index, uint32_t, bool) override {
        auto it = names.find(name);
        if (it == names.end()) return false;
        *objID = it->second.first;
        *index = it->second.second;
        return true;
    }
    // Finds nothing, so an item can be reached by its name only.
    bool CoreFindByIDs(int16_t*, int32_t*, int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                       bool) override {
        return false;
    }
    int32_t CoreExpandCollapseRow(int32_t index, bool collapse, int32_t rowMap) override {
        calls.push_back((collapse ? "collapse " : "expand ") + std::to_string(index) + " " + std::to_string(rowMap));
        return changes;
    }
};

TEST(ExpandCollapse, OnlyItemsOfTheCurrentContainer) {
    RowSession s;
    s.names["thread"] = {100, 4};
    s.names["elsewhere"] = {101, 2};
    EXPECT_EQ(s.ExpandCollapseItem("/Mail/Inbox/thread", false, 0), 0);
    // A slash at the end is ignored, and the bare name in the next call works as well. The row map
    // is passed on unchanged, as the 1 in "collapse 4 1" shows.
    EXPECT_EQ(s.ExpandCollapseItem("/Mail/Inbox/thread/", true, 1), 0);
    EXPECT_EQ(s.ExpandCollapseItem("thread", true, 0), 0);
    // Another container's item, a name that is nowhere and no path change nothing.
    EXPECT_EQ(s.ExpandCollapseItem("/Mail/Other/elsewhere", false, 0), 1081);
    EXPECT_EQ(s.ExpandCollapseItem("/Mail/Inbox/nothing", false, 0), 1081);
    EXPECT_EQ(s.ExpandCollapseItem(nullptr, false, 0), 1081);
    EXPECT_EQ(s.ExpandCollapseItem("", false, 0), 1081);
    // Only the three accepted calls appear. "elsewhere" is found, but in container 101 while 100
    // is current, so it is refused before any row is touched.
    const std::vector<std::string> want = {"expand 4 0", "collapse 4 1", "collapse 4 0"};
    EXPECT_EQ(s.calls, want);
    // A row that did not change answers 1081 too.
    s.changes = 0;
    EXPECT_EQ(s.ExpandCollapseItem("/Mail/Inbox/thread", false, 0), 1081);
}

}  // namespace
