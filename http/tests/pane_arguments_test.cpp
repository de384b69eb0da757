// The list-view URL arguments: paging texts, sort texts and the walk over a request's arguments
// into the session's list kind, kinds, current pane and the two panes' rows, order and filter mode,
// before and after login, with the unqualified arguments going to the right pane.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "http/http_session.h"
#include "http/list_view.h"
#include "http/vkey_table.h"

namespace {

std::string Pane(const HTTPPaneState& p) {
    char out[512];
    snprintf(out, sizeof out, "%d-%d max %d flags %x item '%s' sort %d/%d/%x filter %d", p.start, p.end, p.max,
             p.flags, p.item, p.sort, p.group, p.sortFlags, p.filterMode);
    return out;
}

TEST(PagingText, RangesAndItemForms) {
    const struct {
        const char* text;
        bool decoded;
        int32_t start, end, max;
        uint16_t flags;
        const char* item;
    } cases[] = {
        {"1-20", true, 1, 20, 7, 0, "old"},
        {"GR11-30", true, 11, 30, 7, 0x1, "old"},
        {"gr11-30", true, 11, 30, 7, 0x1, "old"},
        {"0-0", true, 5, 9, 7, 0, "old"},
        {"21-", true, 21, 9, 7, 0, "old"},
        {"x1-20", false, 5, 9, 7, 0, "old"},
        {"GR-20", false, 5, 9, 7, 0, "old"},
        {"120", false, 5, 9, 7, 0, "old"},
        {"", false, 5, 9, 7, 0, "old"},
        {"99999999999-1", true, 2147483647, 1, 7, 0, "old"},
        {"PTI_\"a_b\"_OF-2_GR10", true, -2, 0, 10, 0x3, "a_b"},
        {"PFI_Report_15", true, 0, 0, 15, 0x4, "Report"},
        {"pti_Report", true, 0, 0, 0, 0x2, "Report"},
        {"PTI_a\\_b_OF3", true, 3, 0, 0, 0x2, "a_b"},
        {"PTI_\"open", true, 0, 0, 0, 0x2, "open"},
        {"PTI_end\\", true, 0, 0, 0, 0x2, "end\\"},
    };
    for (const auto& c : cases) {
        int32_t start = 5, end = 9, max = 7;
        uint16_t flags = 0;
        char item[256] = "old";
        EXPECT_EQ(DecodePagingArgument(c.text, &start, &end, &max, item, sizeof item, &flags), c.decoded) << c.text;
        EXPECT_EQ(start, c.start) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
        EXPECT_EQ(max, c.max) << c.text;
        EXPECT_EQ(flags, c.flags) << c.text;
        EXPECT_STREQ(item, c.item) << c.text;
    }
}

TEST(PagingText, ItemNameCutAtItsRoomAndMissingArguments) {
    int32_t start = 5, end = 9, max = 7;
    uint16_t flags = 0;
    char item[8];
    const std::string text = "PTI_" + std::string(4000, 'n') + "_OF1_20";
    EXPECT_TRUE(DecodePagingArgument(text.c_str(), &start, &end, &max, item, sizeof item, &flags));
    EXPECT_STREQ(item, "nnnnnnn");
    EXPECT_EQ(start, 1);
    EXPECT_EQ(max, 20);
    EXPECT_FALSE(DecodePagingArgument(nullptr, &start, &end, &max, item, sizeof item, &flags));
    EXPECT_FALSE(DecodePagingArgument("1-2", &start, nullptr, &max, item, sizeof item, &flags));
    EXPECT_FALSE(DecodePagingArgument("1-2", &start, &end, &max, item, sizeof item, nullptr));
    EXPECT_EQ(end, 0);
}

TEST(SortText, ValuesNamesAndSites) {
    const struct {
        const char* name;
        const char* value;
        bool login, readOnly;
        int32_t sort, group;
        uint16_t flags;
    } cases[] = {
        {nullptr, "3_-2", true, false, 3, -2, 0x1},
        {"Commit", "3_-2", true, false, 3, -2, 0x2},
        {"commit", "-4", true, false, -4, 0, 0x2},
        {"Commit", "-4", false, false, -4, 0, 0x1},
        {"Commit", "-4", true, true, -4, 0, 0x1},
        {"Other", "5", true, false, 5, 0, 0x1},
        {nullptr, "0", true, false, 0, 0, 0x11},
        {nullptr, "0_0", true, false, 0, 0, 0x11},
        {nullptr, "-0", true, false, 0, 0, 0x21},
        {nullptr, "+0_0", true, false, 0, 0, 0x41},
        {"Commit", "^0", true, false, 0, 0, 0x42},
        {nullptr, "abc", true, false, 0, 0, 0x1},
        {nullptr, nullptr, true, false, 8, 9, 0x1},
    };
    for (const auto& c : cases) {
        CICHTTP s;
        s.isUserLogin = c.login;
        s.siteReadOnly = c.readOnly;
        int32_t sort = 8, group = 9;
        uint16_t flags = 0xFFFF;
        const std::string row = std::string(c.name ? c.name : "-") + " " + (c.value ? c.value : "-");
        EXPECT_TRUE(s.DecodeSortArgument(c.name, c.value, &sort, &group, &flags)) << row;
        EXPECT_EQ(sort, c.sort) << row;
        EXPECT_EQ(group, c.group) << row;
        EXPECT_EQ(flags, c.flags) << row;
    }
    CICHTTP s;
    int32_t v = 0;
    uint16_t f = 0;
    EXPECT_FALSE(s.DecodeSortArgument(nullptr, "1", &v, nullptr, &f));
}

struct Walked {
    int32_t listKind, currentPane;
    uint16_t kinds, kinds2;
    std::string upper, lower;
};

Walked Walk(const char* query, bool login, bool fullPass) {
    CICHTTP s;
    s.isUserLogin = login;
    s.pURLArgs = std::make_unique<CURLArgList>();
    s.pURLArgs->Parse(query, 65001);
    s.ProcessPaneArguments(false);
    if (fullPass) s.ProcessPaneArguments(true);
    return {s.listKind, s.currentPane, s.listCategories[0], s.listCategories[1], Pane(s.upperPane), Pane(s.lowerPane)};
}

const std::string kFresh = "1-32767 max 32767 flags 0 item '' sort 0/0/0 filter 0";

TEST(PaneArguments, KeysToTheListViewState) {
    const struct {
        const char* query;
        bool login, full;
        int32_t listKind, currentPane;
        uint16_t kinds, kinds2;
        const char* upper;
        const char* lower;
    } cases[] = {
        {"", true, true, 0, 1, 0, 0, nullptr, nullptr},
        {"Folders=11-20", false, false, 4, 0, 0, 0, "11-20 max 32767 flags 0 item '' sort 0/0/0 filter 0", nullptr},
        {"Folders=11-20&Items=GR1-5", false, false, 1, 1, 0, 0, "11-20 max 32767 flags 0 item '' sort 0/0/0 filter 0",
         "1-5 max 32767 flags 1 item '' sort 0/0/0 filter 0"},
        {"lower=PFI_Report_15", false, false, 5, 1, 0, 0, nullptr, "0-0 max 15 flags 4 item 'Report' sort 0/0/0 filter 0"},
        {"all=bad", false, false, 1, 1, 0, 0, nullptr, nullptr},
        {"both=3-4", false, false, 6, 0, 0, 0, "3-4 max 32767 flags 0 item '' sort 0/0/0 filter 0", nullptr},
        {"explore", false, false, 0, 1, 0, 0, nullptr, nullptr},
        {"explore", true, false, 3, 0, 0, 0, nullptr, nullptr},
        {"mail=1-9&documents", false, false, 18, 1, 0x30, 0, nullptr, "1-9 max 32767 flags 0 item '' sort 0/0/0 filter 0"},
        {"calendars&mail", false, false, 17, 0, 0x110, 0, nullptr, nullptr},
        {"containers&typedfolders&chats", false, false, 17, 0, 0x0C, 0x09, nullptr, nullptr},
        {"quillmere", false, false, 17, 0, 0x1C00, 0x18, nullptr, nullptr},
        {"tfilter:30=2-8", false, false, 18, 1, 0x30, 0, nullptr, "2-8 max 32767 flags 0 item '' sort 0/0/0 filter 0"},
        {"tfilter:1F0108=2-8", false, false, 17, 0, 0x0108, 0x1F, "2-8 max 32767 flags 0 item '' sort 0/0/0 filter 0", nullptr},
        {"21-40", false, false, 0, 1, 0, 0, nullptr, "21-40 max 32767 flags 0 item '' sort 0/0/0 filter 0"},
        {"folders&PTI_Notes_20", false, false, 4, 0, 0, 0, "0-0 max 20 flags 2 item 'Notes' sort 0/0/0 filter 0", nullptr},
        {"explore&21-40", true, false, 3, 0, 0, 0, nullptr, nullptr},
        // The keys of the full pass: filter modes, sorts and the current pane.
        {"Filter1=7&FFilter=3", true, true, 0, 1, 0, 0, "1-32767 max 32767 flags 0 item '' sort 0/0/0 filter 3",
         "1-32767 max 32767 flags 0 item '' sort 0/0/0 filter 7"},
        {"Filter1=7&FFilter=3", true, false, 0, 1, 0, 0, nullptr, nullptr},
        {"Filter1=7&FFilter=3", false, true, 0, 1, 0, 0, nullptr, nullptr},
        {"IFilter=7&IFilter", true, true, 0, 1, 0, 0, nullptr, nullptr},
        {"folders&Filter=5", true, true, 4, 0, 0, 0, "1-32767 max 32767 flags 0 item '' sort 0/0/0 filter 5", nullptr},
        {"Filter=5&Pane=1&folders", true, true, 4, 1, 0, 0, nullptr, "1-32767 max 32767 flags 0 item '' sort 0/0/0 filter 5"},
        {"Filter=5&Filter", true, true, 0, 1, 0, 0, nullptr, nullptr},
        {"FTableCommit=3_-2&ITable=-4", true, true, 0, 1, 0, 0, "1-32767 max 32767 flags 0 item '' sort 3/-2/2 filter 0",
         "1-32767 max 32767 flags 0 item '' sort -4/0/1 filter 0"},
        {"items&Table=^0", true, true, 5, 1, 0, 0, nullptr, "1-32767 max 32767 flags 0 item '' sort 0/0/41 filter 0"},
    };
    for (const auto& c : cases) {
        const Walked w = Walk(c.query, c.login, c.full);
        const std::string row = std::string(c.query) + (c.login ? " login" : "") + (c.full ? " full" : "");
        EXPECT_EQ(w.listKind, c.listKind) << row;
        EXPECT_EQ(w.currentPane, c.currentPane) << row;
        EXPECT_EQ(w.kinds, c.kinds) << row;
        EXPECT_EQ(w.kinds2, c.kinds2) << row;
        EXPECT_EQ(w.upper, c.upper ? c.upper : kFresh) << row;
        EXPECT_EQ(w.lower, c.lower ? c.lower : kFresh) << row;
    }
}

// The full pass after login runs over the same arguments as the first: the panes and kinds stay as
// the first pass left them.
TEST(PaneArguments, SecondPassKeepsWhatTheFirstSet) {
    for (const char* q : {"folders=1-5&items=6-9", "mail&files=PTI_x_OF-1_GR4", "tfilter:4=3-3&1-2"}) {
        const Walked once = Walk(q, true, false), twice = Walk(q, true, true);
        EXPECT_EQ(once.listKind, twice.listKind) << q;
        EXPECT_EQ(once.kinds, twice.kinds) << q;
        EXPECT_EQ(once.upper, twice.upper) << q;
        EXPECT_EQ(once.lower, twice.lower) << q;
    }
}

// The request decoder takes the arguments of the first pass; the reset before the next request
// gives every field its starting value again.
TEST(PaneArguments, DecodedWithTheRequestAndResetAfterIt) {
    CICHTTP s;
    s.stream.reset(new CHTTPMemStream("GET /?folders=2-3&mail=4-5&IFilter=4 HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(s.HandleRequest(), 0);
    EXPECT_EQ(s.listKind, 18);
    EXPECT_EQ(s.currentPane, 1);
    EXPECT_EQ(s.listCategories[0], 0x10);
    EXPECT_EQ(Pane(s.upperPane), "2-3 max 32767 flags 0 item '' sort 0/0/0 filter 0");
    EXPECT_EQ(Pane(s.lowerPane), "4-5 max 32767 flags 0 item '' sort 0/0/0 filter 0");
    s.Reset();
    EXPECT_EQ(s.listKind, 0);
    EXPECT_EQ(s.currentPane, -1);
    EXPECT_EQ(s.listCategories[0], 0);
    EXPECT_EQ(Pane(s.upperPane), kFresh);
    EXPECT_EQ(Pane(s.lowerPane), kFresh);
    s.ProcessPaneArguments(true);  // no arguments: nothing happens
    EXPECT_EQ(s.currentPane, -1);
}

}  // namespace

namespace {

// The four filter texts of a pane, "-" for none.
std::string Filters(const HTTPPaneState& p) {
    auto one = [](const std::string& t) { return t.empty() ? std::string("-") : t; };
    return one(p.columnFilter) + "|" + one(p.columnGroupFilter) + "|" + one(p.authorFilter) + "|" +
           one(p.authorGroupFilter);
}

// A session whose pooled connection keeps its validation keys in the test's table.
class KeyedSession : public CICHTTP {
  public:
    CVKeyTable* CoreVKeyTable() override { return &table; }
    CVKeyTable table;
};

struct FullPass {
    std::string upper, lower, viewFlags, left;
    int32_t peek, currentPane;
};

FullPass WalkFull(const char* query, bool login) {
    KeyedSession s;
    s.isUserLogin = login;
    s.pURLArgs = std::make_unique<CURLArgList>();
    s.pURLArgs->Parse(query, 65001);
    s.ProcessPaneArguments(false);
    s.ProcessPaneArguments(true);
    std::string left;
    for (int32_t i = 0; i < s.pURLArgs->Count(); i++) left += std::string(i ? "&" : "") + s.pURLArgs->Nth(i)->name;
    char flags[16];
    snprintf(flags, sizeof flags, "%04x", unsigned(s.viewFlags));
    return {Filters(s.upperPane), Filters(s.lowerPane), flags, left, s.peekFlag, s.currentPane};
}

}  // namespace

// The keys of the full pass beside sorts and filter modes: the filter texts of each pane and the
// default ones (taken by the target pane only when it has none of that kind), the show options,
// "Peek", "Pane", and "VKey", which no later reader of the arguments sees.
TEST(PaneArguments, FilterTextsShowOptionsPeekAndKeys) {
    const struct {
        const char* query;
        bool login;
        const char* upper;
        const char* lower;
        const char* viewFlags;
        const char* left;  // the argument names left in the list
        int32_t peek, currentPane;
    } cases[] = {
        {"IColFilter=7_(a)&FColGFilter={8_[x]", false, "-|{8_[x]|-|-", "7_(a)|-|-|-", "0000", "IColFilter&FColGFilter", 0, 1},
        {"ColFilter1=a&ColFilter0=b&AuthorFilter1=5&AuthorFilter0=Me&AuthorGFilter1=%7B7&IAuthorGFilter=8", true,
         "b|-|Me|-", "a|-|5|8", "0000", "ColFilter1&ColFilter0&AuthorFilter1&AuthorFilter0&AuthorGFilter1&IAuthorGFilter",
         0, 1},
        // Defaults go to the target pane, the later one replacing the earlier; a pane that has its
        // own keeps it.
        {"ColFilter=x&ColFilter=y&AuthorFilter=5", false, "-|-|-|-", "y|-|5|-", "0000", "ColFilter&ColFilter&AuthorFilter",
         0, 1},
        {"folders&ColFilter=x&ColGFilter=g", false, "x|g|-|-", "-|-|-|-", "0000", "folders&ColFilter&ColGFilter", 0, 0},
        {"IColFilter=mine&ColFilter=default", false, "-|-|-|-", "mine|-|-|-", "0000", "IColFilter&ColFilter", 0, 1},
        {"Pane=0&ColFilter=x", false, "x|-|-|-", "-|-|-|-", "0000", "Pane&ColFilter", 0, 0},
        // A filter key without a value is no filter; an empty value is no filter either.
        {"ColFilter&IColFilter", false, "-|-|-|-", "-|-|-|-", "0000", "ColFilter&IColFilter", 0, 1},
        {"IColFilter=", false, "-|-|-|-", "-|-|-|-", "0000", "IColFilter", 0, 1},
        // Show options: by their bits, or all but unread-only without a value.
        {"show=31", false, "-|-|-|-", "-|-|-|-", "803c", "show", 0, 1},
        {"show=2&showdeleted", false, "-|-|-|-", "-|-|-|-", "003c", "show&showdeleted", 0, 1},
        {"SHOW=17", false, "-|-|-|-", "-|-|-|-", "8004", "SHOW", 0, 1},
        {"show=16&show", false, "-|-|-|-", "-|-|-|-", "803c", "show&show", 0, 1},
        // Peek: its number, 1 without one; Pane only with a value.
        {"Peek", false, "-|-|-|-", "-|-|-|-", "0000", "Peek", 1, 1},
        {"peek=6&Pane", false, "-|-|-|-", "-|-|-|-", "0000", "peek&Pane", 6, 1},
        {"Pane=13100", false, "-|-|-|-", "-|-|-|-", "0000", "Pane", 0, 13100},
        // VKey leaves the arguments with or without a value, wherever it stands.
        {"VKey=1234ABCD&a=1&VKey&vkey=zz&b", true, "-|-|-|-", "-|-|-|-", "0000", "a&b", 0, 1},
    };
    for (const auto& c : cases) {
        const FullPass w = WalkFull(c.query, c.login);
        const std::string row = std::string(c.query) + (c.login ? " login" : "");
        EXPECT_EQ(w.upper, c.upper) << row;
        EXPECT_EQ(w.lower, c.lower) << row;
        EXPECT_EQ(w.viewFlags, c.viewFlags) << row;
        EXPECT_EQ(w.left, c.left) << row;
        EXPECT_EQ(w.peek, c.peek) << row;
        EXPECT_EQ(w.currentPane, c.currentPane) << row;
    }
}

// The first pass reads none of the full pass's keys.
TEST(PaneArguments, FirstPassLeavesTheFullPassKeys) {
    KeyedSession s;
    s.isUserLogin = 1;
    s.pURLArgs = std::make_unique<CURLArgList>();
    s.pURLArgs->Parse("VKey=1&ColFilter=x&show=1&Peek&Pane=0", 65001);
    s.ProcessPaneArguments(false);
    EXPECT_EQ(s.pURLArgs->Count(), 5);
    EXPECT_EQ(Filters(s.lowerPane), "-|-|-|-");
    EXPECT_EQ(s.viewFlags, 0u);
    EXPECT_EQ(s.peekFlag, 0);
    EXPECT_EQ(s.currentPane, 1);
}

// A type filter of any length keeps the low bits of its number: the last digits.
TEST(PaneArguments, LongTypeFilterKeepsItsLastDigits) {
    const std::string query = "tfilter:" + std::string(8192, 'F') + "00010010=3-4";
    const Walked w = Walk(query.c_str(), false, false);
    EXPECT_EQ(w.listKind, 18);
    EXPECT_EQ(w.kinds, 0x10);
    EXPECT_EQ(w.kinds2, 0x01);
    EXPECT_EQ(w.lower, "3-4 max 32767 flags 0 item '' sort 0/0/0 filter 0");
}

// Paging texts of bad input leave the pane's page for the listing to bound: no page size, no
// page, an item form without a number.
TEST(PaneArguments, BadPagingTextsLeaveThePage) {
    const struct {
        const char* query;
        const char* lower;
    } cases[] = {
        {"items=-1-5", "1-32767 max 32767 flags 0 item '' sort 0/0/0 filter 0"},
        {"items=0-0", "1-32767 max 32767 flags 0 item '' sort 0/0/0 filter 0"},
        {"items=PTI_x", "0-0 max 0 flags 2 item 'x' sort 0/0/0 filter 0"},
        {"items=PTI_x_0", "0-0 max 0 flags 2 item 'x' sort 0/0/0 filter 0"},
        {"items=PFI_x_OF-1_-10", "-1-0 max -10 flags 4 item 'x' sort 0/0/0 filter 0"},
        {"items=99999999999-99999999999", "2147483647-2147483647 max 32767 flags 0 item '' sort 0/0/0 filter 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(Walk(c.query, false, false).lower, c.lower) << c.query;
}

// The page's form, calendar date and time and default calendar view, read in both passes: a form
// id and a view only with a value, a date of exactly eight characters and a time of exactly four
// (cleared by one that is not a digit, kept against any other length).
TEST(PaneArguments, FormDateTimeAndViewOverrides) {
    const struct {
        const char* query;
        int32_t formID;
        const char* date;
        const char* time;
        int32_t view;
    } cases[] = {
        {"formid=158", 158, "", "", 0},
        {"FormID&formid=x", 0, "", "", 0},
        {"date=20261224", 0, "20261224", "", 0},
        {"date=20261224&date=2026122", 0, "20261224", "", 0},
        {"date=20261224&date=2026122x", 0, "", "", 0},
        {"Date", 0, "", "", 0},
        {"formid=161&date=19991231", 161, "19991231", "", 0},
        {"time=0930", 0, "", "0930", 0},
        {"TIME=2359&time=123", 0, "", "2359", 0},     // three characters: the time stays
        {"time=0930&time=09:3", 0, "", "", 0},         // four characters, not all digits: cleared
        {"time=093000", 0, "", "", 0},
        {"time", 0, "", "", 0},
        {"time=%3Cb%3E", 0, "", "", 0},
        {"date=20261224&time=0800", 0, "20261224", "0800", 0},
        {"defaultcalview=158", 0, "", "", 158},
        {"DefaultCalView=160&defaultcalview", 0, "", "", 160},  // no value: the view stays
        {"defaultcalview=x", 0, "", "", 0},
        {"defaultcalview=-3", 0, "", "", -3},
    };
    for (const auto& c : cases) {
        CICHTTP s;
        s.pURLArgs = std::make_unique<CURLArgList>();
        s.pURLArgs->Parse(c.query, 65001);
        s.ProcessPaneArguments(false);
        EXPECT_EQ(s.formID, c.formID) << c.query;
        EXPECT_EQ(s.pageDate, c.date) << c.query;
        EXPECT_EQ(s.pageTime, c.time) << c.query;
        EXPECT_EQ(s.settings.calView, c.view) << c.query;
    }
}

// The template set ("templates=") and the plug-in ("plugin=") a request names are names of the
// site's: one that is a path, or longer than its room (78 bytes), leaves none in force.
TEST(PaneArguments, TemplateSetAndPluginAreNamesNeverPaths) {
    const struct {
        std::string query;
        const char* set;
        const char* plugin;
    } cases[] = {
        {"templates=Classic", "Classic", ""},
        {"plugin=cal", "", "cal"},
        {"templates=x&plugin=cal", "x", "cal"},
        {"templates=../../x", "", ""},
        {"templates=..", "", ""},
        {"templates=a%7Cb", "", ""},
        {"templates=a/b", "", ""},
        {"templates=a%5Cb", "", ""},
        {"plugin=a%09b", "", ""},
        {"plugin=..%7Cetc", "", ""},
        {"templates=", "", ""},
        {"templates=one.two", "one.two", ""},
        {"plugin=" + std::string(78, 'p'), "", "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"},
        {"plugin=" + std::string(79, 'p'), "", ""},
        {"plugin=" + std::string(4096, 'p'), "", ""},
    };
    for (const auto& c : cases) {
        CICHTTP s;
        s.pURLArgs = std::make_unique<CURLArgList>();
        s.pURLArgs->Parse(c.query.c_str(), 65001);
        s.ProcessPaneArguments(false);
        EXPECT_STREQ(s.templateSet, c.set) << "row " << c.query;
        EXPECT_STREQ(s.settings.plugin, c.plugin) << "row " << c.query;
    }
}
