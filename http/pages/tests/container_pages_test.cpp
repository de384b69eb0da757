// Container and form pages: the page an opened container is shown as (calendar, form page or
// listing, with the list mode, kinds and header template a listing takes) for each kind of
// container and form id over a fixture store of templates; the calendar fill of fixture entries in
// every view through the session's meeting sorter; the markup of an entry; the link locations a
// link object may redirect to.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/calendar.h"
#include "data/calendar_recur.h"
#include "data/item_kinds.h"
#include "data/ml_data.h"
#include "data/ml_item.h"
#include "data/view_filter.h"
#include "http/http_session.h"
#include "http/object_cache.h"
#include "http/pages/calendar_fill.h"
#include "http/pages/container_pages.h"
#include "http/pages/rad_form.h"
#include "http/tags/tag_actions.h"
#include "http/pages/template_loading.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "zp/zp_date.h"

namespace {

// Start of a template's key in the fake store; the template name is added in lower case, as in
// "...|.templates|edit.120". Here the "www" part is lower case while the folder path that
// CoreOpenServerPath compares has "WWW", and both comparisons mind case, so the two spellings must
// not be made alike.
constexpr const char* kCpSite = "|/1:12|www|demo.example|en|.templates|";
constexpr uint32_t kCpDay = 86400, kCpHour = 3600;

// Uses EXPECT rather than ASSERT because a gtest ASSERT cannot return from a function that has a
// result; a date that cannot be converted is reported and the helper goes on with 0. The seconds
// are cut to 32 bits, the width the calendar fields and the month steps work with.
uint32_t CpAt(int y, int mo, int d, int h = 0, int mi = 0) {
    ZPDateTimeRec r{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), 0, 0};
    ZPSeconds s = 0;
    EXPECT_TRUE(ZPDateToSeconds(&r, &s));
    return uint32_t(s);
}

// A core server with the site's template folder and its templates (by key, lower case) and one
// opened container with its form fields.
class CpStoreSession : public CICHTTP {
  public:
    // The order of this map matters: a template's number in field 49 comes from its position. With
    // "-159" and "159" stored, "-159" sorts first and gets 0x7000 and "159" gets 0x7001; with
    // "159" alone, that one gets 0x7000. The same number can therefore mean different texts in
    // different rows, which is why the tests flush the object cache before each row.
    std::map<std::string, std::string> files;
    struct Open {
        MLItem item;
        std::string text;
        size_t at = 0;
    };
    // Objects opened by path, the last one being current. While it is empty the container under
    // test is the current object, so closing a template brings the container back without any
    // extra bookkeeping.
    std::vector<Open> stack;
    MLItem container;
    FieldList fields{nullptr, 0, 0, 0};
    ViewFilter walk;

    CpStoreSession() {
        snprintf(curServerAlias, sizeof curServerAlias, "demo.example");
        snprintf(curLanguage, sizeof curLanguage, "en");
        MLItem::Init(&container);
        InitFieldList(&fields, 0);
    }
    ~CpStoreSession() override { FreeFieldList(&fields); }
    bool CoreLoggedIn() override { return true; }
    // Opens the template folder as an object of type 2 or a stored template as one of type 6 that
    // carries its text. Any other path gives 1081 and leaves the stack as it was, which is how a
    // row without a certain template makes the page code try its next choice.
    ZPErr CoreOpenServerPath(int16_t, const char* path) override {
        Open o;
        MLItem::Init(&o.item);
        if (strcmp(path, "|/1:12|WWW|demo.example|en|.templates|") == 0) {
            o.item.ObjType = 2;
            MLItem::SetMessageID64(&o.item, 0x5100, 1);
        } else if (auto t = files.find(path); t != files.end()) {
            o.item.ObjType = 6;
            MLItem::SetFieldLong(&o.item, 49, 0x7000 + int32_t(std::distance(files.begin(), t)));
            o.text = t->second;
        } else {
            return 1081;
        }
        stack.push_back(o);
        return 0;
    }
    ZPErr CoreWaitForObject() override { return 0; }
    bool CoreObjectSetUp() override { return true; }
    MLItem* CoreObjectItem() override { return stack.empty() ? &container : &stack.back().item; }
    uint16_t CoreObjectType() override { return stack.empty() ? container.ObjType : stack.back().item.ObjType; }
    ZPErr CoreCloseObject(int32_t) override {
        if (!stack.empty()) stack.pop_back();
        return 0;
    }
    // On entry length is the room in the buffer, on return the bytes copied. The result is 3 once
    // the text is used up, 0 while some is left and 1 with nothing open. The 9 bytes of "week
    // page" read through a 4-byte buffer come as 4, 4 and 1 bytes with results 0, 0 and 3; an
    // empty text gives 3 with length 0 at once.
    int32_t CoreReadDataWaiting(uint16_t, bool fresh, uint8_t* buffer, uint64_t* length) override {
        if (stack.empty()) return 1;
        Open& o = stack.back();
        if (fresh) o.at = 0;
        const size_t n = std::min<size_t>(size_t(*length), o.text.size() - o.at);
        memcpy(buffer, o.text.data() + o.at, n);
        o.at += n;
        *length = n;
        return o.at >= o.text.size() ? 3 : 0;
    }
    // The form fields belong to the container alone, so a caller gets null while a template is
    // open on top of it.
    FieldList* CoreFormFields() override { return stack.empty() ? &fields : nullptr; }
    // Judged by the container even while a template is the current object, unlike the item and
    // type calls above.
    bool CoreCalendarOpen(bool) override { return IsCalendarContainer(container.ObjType, container.SubType); }
    void CoreListWalk(ViewFilter* out) override { out->CopyFrom(walk); }
    void CoreSetListWalk(const ViewFilter& w) override { walk.CopyFrom(w); }
    // The value is cleared before it is set, since PlaceFieldValue takes the whole struct. ASSERT
    // leaves just this method when it fails; the test that called it runs on with the failure
    // recorded.
    void SetNumber(int16_t id, int32_t value) {
        FieldValue v{};
        ClearFieldValue(&v);
        SetFieldValueLong(&v, value, id, 0);
        ASSERT_TRUE(PlaceFieldValue(&fields, &v));
    }
};

// The object cache is reached through static calls and so outlives a session. It is flushed on
// both sides of a test so that templates kept from one store are not served to another, here or in
// tests that run later.
class ContainerPages : public ::testing::Test {
  protected:
    void SetUp() override {
        HTTPObjectCache::FlushAll();
        HTTPInstallStoreTemplates();
    }
    void TearDown() override { HTTPObjectCache::FlushAll(); }
};

enum class CpKind { kListing, kCalendar, kForm, kNotFound };

// Each row builds a new session over its own store, calls DoSendContainer once and then looks at
// what is left behind. A listing shows as an operation that is still open with nothing sent yet,
// while a page or an error is already answered and the operation is done.
TEST_F(ContainerPages, PageChoicePerContainerKindAndForm) {
    struct Row {
        const char* label;
        uint8_t type, subtype;
        int32_t formID;                            // the request's "formid" or "View"
        // Holds two kinds of setting. For the folder rows it is a small list mode such as 8. For a
        // calendar the view sits in the upper 16 bits: 158 << 16 is 10354688, and it makes form
        // 158 win over the 160 in field 13187.
        int32_t stored;                            // field 13601; -1 none
        int32_t viewField;                         // field 13187; -1 none
        std::map<std::string, std::string> store;  // template name -> text
        CpKind kind;
        const char* text;  // what the page sent (calendar and form pages)
        // The four list values are compared in listing rows alone; formAfter is compared in every
        // row. It is the form asked for or chosen, not the template that was found: the row asking
        // for 164 is sent page 159 and still ends with 164, and a listing such as -205 ends with
        // 0.
        int32_t listKind, kinds0, kinds1, listTemplate, formAfter;
    } rows[] = {
        {"a folder is listed in both panes", 2, 0, 0, -1, -1, {}, CpKind::kListing, nullptr, 1, 0, 0, 0, 0},
        {"formid -205: the combined pane", 2, 0, -205, -1, -1, {}, CpKind::kListing, nullptr, 6, 0, 0, 0, 0},
        {"formid -210: the lower pane's items", 2, 0, -210, -1, -1, {}, CpKind::kListing, nullptr, 18, 0xF0, 0, 0, 0},
        {"formid -200: the upper pane's folders", 2, 0, -200, -1, -1, {}, CpKind::kListing, nullptr, 17, 0x0C, 0, 0, 0},
        {"formid -1: the default listing", 2, 0, -1, -1, -1, {}, CpKind::kListing, nullptr, 1, 0, 0, 0, 0},
        {"formid -300: a listing headed by -300", 2, 0, -300, -1, -1, {}, CpKind::kListing, nullptr, 1, 0, 0, -300,
         0},
        {"stored mode 8: mail, documents, files, others", 2, 0, 0, 8, -1, {}, CpKind::kListing, nullptr, 18, 0xF0, 0,
         0, 0},
        {"stored mode 20: folders with a subtype", 2, 0, 0, 20, -1, {}, CpKind::kListing, nullptr, 17, 0, 0x01, 0, 0},
        {"stored mode 25 falls back to mode 1", 2, 0, 0, 25, -1, {}, CpKind::kListing, nullptr, 1, 0, 0, 0, 0},
        {"a calendar without a view shows week 159", 1, 21, 0, -1, -1, {{"159", "week page"}}, CpKind::kCalendar,
         "week page", 1, 0, 0, 0, 159},
        {"a calendar takes -N before N", 1, 21, 0, -1, -1, {{"-159", "negative week"}, {"159", "week page"}},
         CpKind::kCalendar, "negative week", 1, 0, 0, 0, 159},
        {"a calendar's view field 13187", 1, 21, 0, -1, 160, {{"160", "day page"}, {"159", "week page"}},
         CpKind::kCalendar, "day page", 1, 0, 0, 0, 160},
        {"the stored calendar view before 13187", 1, 21, 0, 158 << 16, 160, {{"158", "month page"}, {"160", "day"}},
         CpKind::kCalendar, "month page", 1, 0, 0, 0, 158},
        {"a calendar view form missing falls to 159", 1, 21, 164, -1, -1, {{"159", "week page"}}, CpKind::kCalendar,
         "week page", 1, 0, 0, 0, 164},
        {"a calendar without templates is listed", 1, 21, 0, -1, -1, {}, CpKind::kListing, nullptr, 1, 0, 0, 0, 0},
        {"View=month on a folder", 2, 0, 158, -1, -1, {{"158", "month page"}}, CpKind::kCalendar, "month page", 1, 0,
         0, 0, 158},
        {"a form id shows the folder's Edit.N", 2, 0, 120, -1, -1, {{"edit.120", "edit form page"}}, CpKind::kForm,
         "edit form page", 1, 0, 0, 0, 120},
        {"a missing Edit.N answers 404", 2, 0, 120, -1, -1, {}, CpKind::kNotFound, nullptr, 1, 0, 0, 0, 120},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("row: ") + r.label);
        HTTPObjectCache::FlushAll();
        CpStoreSession s;
        // The session owns the stream after the reset below; the plain pointer is kept to read the
        // output and is good for as long as s lives.
        auto* out = new CHTTPMemStream("");
        out->Hold(true);
        s.stream.reset(out);
        s.serverVersion = s.clientVersion = 257;
        // Has to start as something other than opDone, or the listing rows could not tell an open
        // operation from a finished one.
        s.curOp = opListConference;
        s.isUserLogin = 2;
        for (const auto& [name, text] : r.store) s.files[std::string(kCpSite) + name] = text;
        s.container.ObjType = r.type;
        s.container.SubType = r.subtype;
        // The name is a length byte followed by four letters, 5 bytes in all. The literal is split
        // in two because C and a are hex digits, and "\x04Cals" written in one piece would take
        // them into the escape.
        MLItem::SetField(&s.container, 9, "\x04" "Cals", 5, 0);
        // A setting of -1 leaves the field out altogether, which is a different case from a field
        // that holds 0.
        if (r.stored >= 0) s.SetNumber(13601, r.stored);
        if (r.viewField >= 0) s.SetNumber(13187, r.viewField);
        s.formID = r.formID;
        // Noted before the call, because the page code has to pick a form without writing its
        // choice into the item it was handed.
        const uint16_t ownForm = s.container.FormID;
        EXPECT_EQ(DoSendContainer(s), 0);
        const std::string& sent = out->Output();
        switch (r.kind) {
            case CpKind::kListing:
                EXPECT_NE(s.curOp, opDone);
                EXPECT_EQ(sent, "");
                EXPECT_EQ(s.listKind, r.listKind);
                EXPECT_EQ(s.listCategories[0], r.kinds0);
                EXPECT_EQ(s.listCategories[1], r.kinds1);
                EXPECT_EQ(s.curListTemplate, r.listTemplate);
                break;
            case CpKind::kCalendar:
            case CpKind::kForm:
                EXPECT_EQ(s.curOp, opDone);
                EXPECT_NE(sent.find("HTTP/1.1 200"), std::string::npos) << sent.substr(0, 300);
                EXPECT_NE(sent.find(r.text), std::string::npos) << sent;
                break;
            case CpKind::kNotFound:
                EXPECT_EQ(s.curOp, opDone);
                EXPECT_NE(sent.find("HTTP/1.1 404"), std::string::npos) << sent.substr(0, 300);
                break;
        }
        EXPECT_EQ(s.formID, r.formAfter);
        // The container's own item is left as the core server gave it.
        EXPECT_EQ(s.container.FormID, ownForm);
    }
}

// The form of a calendar knows its calendar fields by the kind of calendar: a user's own (1),
// one of resources, locations or a group (3); a folder shown as a month has none (0). The page
// is sent with them (FORM-ENABLED CALFIELDS prints them).
TEST_F(ContainerPages, TheCalendarFieldsFollowTheKindOfContainer) {
    const struct {
        const char* label;
        uint8_t type, subtype;
        uint8_t mode;
    } rows[] = {
        {"a user's calendar", 1, 21, 1},        {"a resource calendar", 1, 22, 3}, {"a location calendar", 19, 23, 3},
        {"a group calendar", 1, 28, 3},         {"a folder shown as a month", 2, 0, 0},
        {"a conference of another subtype", 1, 7, 0},
    };
    // Template 158 is stored and asked for in every row, so a month page is sent whatever the
    // container is. The kind of container is then the one thing that can change the mode.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        HTTPObjectCache::FlushAll();
        CpStoreSession s;
        auto* out = new CHTTPMemStream("");
        out->Hold(true);
        s.stream.reset(out);
        s.serverVersion = s.clientVersion = 257;
        s.curOp = opListConference;
        s.isUserLogin = 2;
        s.files[std::string(kCpSite) + "158"] = "month page";
        s.container.ObjType = r.type;
        s.container.SubType = r.subtype;
        MLItem::SetField(&s.container, 9, "\x04" "Cals", 5, 0);
        s.formID = 158;
        // No row expects 7. A row that expects 0 thus shows that the mode was written for this
        // page and not merely left alone.
        s.calFieldsMode = 7;  // what a request before left
        EXPECT_EQ(DoSendContainer(s), 0);
        EXPECT_NE(out->Output().find("month page"), std::string::npos) << out->Output();
        EXPECT_EQ(s.calFieldsMode, r.mode);
        EXPECT_EQ(CalendarFieldsMode(r.type, r.subtype), r.mode);
    }
    // Type and subtype count together: 1 with 21 gives 1, while 2 with 21 gives 0. A check of the
    // subtype alone would pass the rows above and fail here.
    EXPECT_EQ(CalendarFieldsMode(2, 21), 0) << "a folder of a calendar's subtype";
}

// Stored numbers outside the known range, here -3, 24 and 25, fall back to mode 1 with no kinds.
// The kinds are bit masks, and some modes join others: 0xF0 of mode 8 is the 0x10, 0x20, 0x40 and
// 0x80 of modes 11 to 14 together, and 0x0C of mode 7 is the 0x04 and 0x08 of modes 9 and 10.
TEST(ContainerPageTables, StoredListModes) {
    struct Row {
        int32_t stored, mode;
        uint16_t first, second;
    } rows[] = {{-3, 1, 0, 0},   {0, 1, 0, 0},      {1, 1, 0, 0},      {5, 5, 0, 0},     {6, 6, 0, 0},
                {7, 17, 0x0C, 0}, {8, 18, 0xF0, 0},  {9, 17, 0x04, 0},  {10, 17, 0x08, 0}, {11, 18, 0x10, 0},
                {12, 18, 0x20, 0}, {13, 18, 0x40, 0}, {14, 18, 0x80, 0}, {15, 17, 0x100, 0}, {16, 17, 0x200, 0},
                {17, 17, 0, 0},   {18, 18, 0, 0},    {19, 17, 0x4000, 0}, {20, 17, 0, 0x01}, {21, 17, 0x8000, 0},
                {22, 17, 0, 0x04}, {23, 17, 0, 0x02}, {24, 1, 0, 0},      {25, 1, 0, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE("stored mode " + std::to_string(r.stored));
        const HTTPListModeChoice c = HTTPStoredListMode(r.stored);
        EXPECT_EQ(c.listMode, r.mode);
        EXPECT_EQ(c.kinds[0], r.first);
        EXPECT_EQ(c.kinds[1], r.second);
    }
    // The accepted ids are not one range: 161, 165 and 166 lie between them and are refused, and
    // so is -158, so the sign has to be looked at too.
    for (int32_t f : {158, 159, 160, 164, 167}) EXPECT_TRUE(IsCalendarViewFormID(f)) << f;
    for (int32_t f : {0, 157, 161, 165, 166, -158}) EXPECT_FALSE(IsCalendarViewFormID(f)) << f;
}

TEST(ContainerPageTables, LinkLocations) {
    // 17 characters of scheme and host plus 4100 letters make 4117, more than the 4096-byte buffer
    // below. The expected answer is a refusal, not a URL cut short, which would lead somewhere
    // else.
    const std::string big = "http://x.example/" + std::string(4100, 'a');
    struct Row {
        const char* label;
        std::string text;
        bool secure;
        const char* location;  // null: no location
    } rows[] = {
        {"www. on a plain connection", "www.example.com/a?b=1", false, "http://www.example.com/a?b=1"},
        {"WWW. on a secure one", "WWW.example.com", true, "https://WWW.example.com"},
        {"an https URL as it is", "https://example.com/x", false, "https://example.com/x"},
        {"a path of this site", "/Login/Mailbox/", false, "/Login/Mailbox/"},
        {"a header line of its own", "http://a.example/\r\nSet-Cookie: x=1", false, nullptr},
        {"a bare line feed", "www.a.example\n", false, nullptr},
        {"a script", "javascript:alert(1)", false, nullptr},
        {"another scheme", "ftp://files.example/", false, nullptr},
        {"another host without a scheme", "//evil.example/", false, nullptr},
        {"a backslash host", "/\\evil.example/", false, nullptr},
        {"a relative text", "somewhere", false, nullptr},
        {"4 KB of URL", big, false, nullptr},
        {"a space inside", "http://a.example/x y", false, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("row: ") + r.label);
        char out[4096];
        const bool ok = HTTPLinkLocation(r.text.data(), r.text.size(), r.secure, out, sizeof out);
        EXPECT_EQ(ok, r.location != nullptr);
        // The buffer is compared only after a success; a refused text makes no promise about what
        // it holds.
        if (ok && r.location) EXPECT_STREQ(out, r.location);
    }
}

// The closing tags come in the reverse order of the opening ones, with bold outermost, colour next
// and strike innermost. An entry with two or three of the marks would otherwise give tags that
// cross.
TEST(ContainerPageTables, EntryMarkupNestsAndMonthSteps) {
    struct Row {
        bool flagged, red, struck;
        const char *open, *close;
    } rows[] = {
        {false, false, false, "", ""},
        {true, false, true, "<B><STRIKE>", "</STRIKE></B>"},
        {true, true, true, "<B><FONT COLOR=\"#FF0000\"><STRIKE>", "</STRIKE></FONT></B>"},
        {false, true, false, "<FONT COLOR=\"#FF0000\">", "</FONT>"},
    };
    for (const Row& r : rows) {
        const HTTPCalendarMarkup m = HTTPCalendarEntryMarkup(r.flagged, r.red, r.struck);
        EXPECT_EQ(m.open, r.open);
        EXPECT_EQ(m.close, r.close);
    }
    // A day that the target month lacks becomes that month's last day and the time of day stays.
    // 31 January 2024 at 10:30 goes on to 29 February, a leap year, and back to 31 December 2023;
    // 31 March 2023 goes back to 28 February.
    struct Step {
        uint32_t from, next, prev;
    } steps[] = {
        {CpAt(2024, 1, 31, 10, 30), CpAt(2024, 2, 29, 10, 30), CpAt(2023, 12, 31, 10, 30)},
        {CpAt(2023, 3, 31, 8), CpAt(2023, 4, 30, 8), CpAt(2023, 2, 28, 8)},
        {CpAt(2026, 12, 15), CpAt(2027, 1, 15), CpAt(2026, 11, 15)},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(NextMonthDate(s.from), s.next) << s.from;
        EXPECT_EQ(PrevMonthDate(s.from), s.prev) << s.from;
    }
    // Out of the 32-bit scale: the next month of its last month, and the month before 1904.
    EXPECT_EQ(NextMonthDate(0xFFFFFFF0u), 0xFFFFFFFFu);
    // The dates are unsigned, so stepping below the start would wrap round to a very late date;
    // the result is held at 0 instead.
    EXPECT_EQ(PrevMonthDate(CpAt(1904, 1, 10)), 0u);
}

// ---- RAD forms ---------------------------------------------------------------------------------

// A core server holding a RAD form (ObjID 30, listed in folder 8) open as the current object, with
// the windows it opens unasked: each waiting at the connection after a number of back-off rounds,
// an item of the form's ObjID (or another's) at its index.
class RadSession : public CICHTTP {
  public:
    // Rows that give two values get a window of form 30, the form under test. The row {41, 1, 31}
    // names another form and must be passed over although its window is there from the start.
    struct Window {
        int16_t objID;
        int32_t index;
        int16_t of = 30;   // the form it belongs to
    };
    std::vector<Window> windows;
    int arriveAfter = 0;   // back-off rounds before they come
    int idleAfter = 0;     // rounds before the form is no longer busy (-1: never)
    // The fake's only clock. It moves when the code under test calls CoreBackoff, so windows
    // arrive and the form settles after an exact number of waits and not after real time.
    int rounds = 0;
    uint32_t rights = 0;
    ZPErr takeResult = 0;
    int16_t current = 30;
    MLItem form, child;
    // Calls that change the state of the core server, in the order they came. The tests compare
    // the whole list, so an extra call, a missing one or a swapped pair all fail.
    std::vector<std::string> calls;

    RadSession() {
        snprintf(requestHost, sizeof requestHost, "demo.example");
        MLItem::Init(&form);
        form.ObjID = 8;
        form.OpenObjID = 30;
        form.ObjType = 17;
        form.FormID = 8921;
        MLItem::Init(&child);
    }
    bool CoreLoggedIn() override { return true; }
    int16_t CoreCurrentObjID() override { return current; }
    // Any current object but 30 gives the child item, including the -1 that is left after a close.
    MLItem* CoreObjectItem() override { return current == 30 ? &form : &child; }
    uint32_t CoreObjectRights() override { return rights; }
    // All the windows turn up together: with arriveAfter 3 the count is 0 in rounds 0 to 2 and the
    // full number from round 3 on. CoreUnsolicitedItem checks its position against this count, so
    // a window cannot be read before it has arrived.
    int32_t CoreUnsolicitedCount() override { return rounds >= arriveAfter ? int32_t(windows.size()) : 0; }
    bool CoreUnsolicitedItem(int32_t n, MLItem* out) override {
        if (n < 0 || n >= CoreUnsolicitedCount()) return false;
        MLItem::Init(out);
        out->ObjID = windows[size_t(n)].of;
        out->OpenObjID = windows[size_t(n)].objID;
        out->Index = windows[size_t(n)].index;
        return true;
    }
    bool CoreObjectIdleByID(int16_t) override { return idleAfter >= 0 && rounds >= idleAfter; }
    // The limit of 10000 rounds turns a wait that would never end into error 7163, so a broken
    // loop fails the test and does not hang it.
    ZPErr CoreBackoff(int32_t* counter) override {
        ++*counter;
        rounds++;
        return rounds > 10000 ? 7163 : 0;
    }
    // The line is written before current is cleared, as it has to name the object that was closed.
    // After this nothing is current until a window is taken.
    ZPErr CoreCloseObject(int32_t seconds) override {
        calls.push_back("Close(" + std::to_string(current) + "," + std::to_string(seconds) + ")");
        current = -1;
        return 0;
    }
    // A failure is still recorded but leaves current and the child item unchanged, so the row with
    // 1081 shows an attempt with no second close after it.
    ZPErr CoreTakeUnsolicited(int16_t objID) override {
        calls.push_back("Take(" + std::to_string(objID) + ")");
        if (takeResult) return takeResult;
        current = objID;
        child.OpenObjID = objID;
        return 0;
    }
    ZPErr CoreWaitForObject() override { return 0; }
    // A write to the core server: none is asked for.
    ZPErr CoreSetFormField(int16_t, int16_t field, int32_t, int16_t, const void*, uint64_t) override {
        // No row lists this call, so any write to a form field makes the comparison of the calls
        // fail.
        calls.push_back("SetFormField(" + std::to_string(field) + ")");
        return 0;
    }
    // The text of a field of the window's own item ("<none>" without one).
    std::string ChildText(uint16_t field) const {
        uint16_t kind = 0;
        uint32_t length = 0;
        const uint8_t* v = MLItem::GetFieldValue(&child, field, &kind, &length);
        // The length stops the scan when the stored text has no zero at its end, and a zero inside
        // it ends the text earlier.
        return v ? std::string(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), length))
                 : "<none>";
    }
};

// With windows of its own the form is closed, the window of lowest index taken over and closed in
// turn, and the browser redirected to it; of indexes 7, 2 and 5 that is object 42. Without one,
// the result depends on field 51, the rights and the operation. In the third row the form is idle
// in round 0 and its window comes in round 1, so an idle form alone must not end the wait.
TEST(RADForms, TheBrowserGoesToTheFirstWindowOrTheFormIsShownOrLeft) {
    using Calls = std::vector<std::string>;
    struct Row {
        const char* label;
        std::vector<RadSession::Window> windows;
        int arriveAfter, idleAfter;
        // A 0 means the field is left out of the item, as the loop sets it for other values only.
        // With rights 0x20, a form without the field is shown, and one that has 0x10 in it is left
        // for its folder.
        int32_t field51;
        uint32_t rights;
        // The same lack of a window ends differently by operation: opGet is redirected to the
        // folder, opForm is answered with 500.
        int32_t op;
        ZPErr takeResult;
        int status;            // of the answer; 0: none (handed to the form's page)
        const char* location;  // the redirect's path ("" none)
        Calls calls;
    } rows[] = {
        {"three windows: the lowest index", {{41, 7}, {42, 2}, {43, 5}}, 0, 0, 0, 0, opGet, 0, 302,
         "/Login/__OBJID_42", {"Close(30,1200)", "Take(42)", "Close(42,1200)"}},
        {"windows that come while the form opens", {{41, 3}, {44, 1}}, 3, 3, 0, 0, opGet, 0, 302,
         "/Login/__OBJID_44", {"Close(30,1200)", "Take(44)", "Close(44,1200)"}},
        {"a window that comes just behind the settled form", {{45, 0}}, 1, 0, 0, 0, opGet, 0, 302,
         "/Login/__OBJID_45", {"Close(30,1200)", "Take(45)", "Close(45,1200)"}},
        {"a window of another form is not this form's", {{41, 1, 31}}, 0, 0, 0x10, 0, opGet, 0, 302,
         "/Login/Web/Forms/", {"Close(30,0)"}},
        {"no window, being configured by a user who may", {}, 0, 0, 0, 0x20, opGet, 0, 0, "", {}},
        {"no window, configured: an application that has run", {}, 0, 0, 0x10, 0x20, opGet, 0, 302,
         "/Login/Web/Forms/", {"Close(30,0)"}},
        {"no window, and a user who may not configure it", {}, 0, 0, 0, 0, opGet, 0, 302, "/Login/Web/Forms/",
         {"Close(30,0)"}},
        {"no window on a form request", {}, 0, 0, 0x10, 0, opForm, 0, 500, "", {"Close(30,0)"}},
        {"a window that cannot be taken over", {{41, 0}}, 0, 0, 0, 0, opGet, 1081, 500, "",
         {"Close(30,1200)", "Take(41)"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("row: ") + r.label);
        RadSession s;
        auto* mem = new CHTTPMemStream("");
        mem->Hold(true);
        s.stream.reset(mem);
        s.serverVersion = s.clientVersion = 257;
        s.isUserLogin = 2;
        s.curOp = r.op;
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/Web/Forms/Expense app");
        s.pURLParser = std::make_unique<CURLParser>(s.curHTTPPath);
        s.windows = r.windows;
        s.arriveAfter = r.arriveAfter;
        s.idleAfter = r.idleAfter;
        s.rights = r.rights;
        s.takeResult = r.takeResult;
        if (r.field51) MLItem::SetFieldLong(&s.form, 51, r.field51);
        const ZPErr result = DoRADForm(s);
        s.FlushOutput();
        const std::string out = mem->Output();
        EXPECT_EQ(s.calls, r.calls);
        if (r.status == 0) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(out, "");
            // Handing over means that nothing is sent here and the operation is set to send the
            // form from its first step. The checks on a response below do not apply, hence the
            // continue.
            EXPECT_EQ(s.curOp, opSendForm);
            EXPECT_EQ(s.curStep, 1);
            continue;
        }
        // A search from the back that may only match at position 0 asks whether the text starts
        // with the status line.
        EXPECT_EQ(out.rfind("HTTP/1.1 " + std::to_string(r.status), 0), 0u) << out.substr(0, 300);
        EXPECT_EQ(s.curOp, opDone);
        // A window the browser goes to keeps the form's folder in its item's field 700.
        const bool toWindow = strstr(r.location, "__OBJID_") != nullptr;
        // Expected just where the redirect names a window. In the row whose take fails the
        // location is empty, so the field must be absent there as well.
        EXPECT_EQ(s.ChildText(700), toWindow ? "/Web/Forms/" : "<none>");
        if (r.status == 302) {
            EXPECT_EQ(result, 0);
            const size_t at = out.find("\r\nLocation: ");
            ASSERT_NE(at, std::string::npos) << out;
            const std::string location = out.substr(at + 12, out.find("\r\n", at + 2) - at - 12);
            EXPECT_EQ(location.substr(location.find('/', location.find("//") + 2)), r.location) << location;
        } else {
            EXPECT_NE(result, 0);
        }
    }
}

TEST(RADForms, AFormThatNeverSettlesIsGivenUpAtTheDeadline) {
    const int32_t saved = HTTPSearchHitListWait();
    // With a wait of 0 seconds the deadline is reached at once. If it were ignored, the fake's
    // round limit would end the loop with 7163, so the 1081 below shows that the deadline did it.
    // The setting is shared by the whole process and is put back before the checks.
    HTTPSetSearchHitListWait(0);
    RadSession s;
    auto* mem = new CHTTPMemStream("");
    mem->Hold(true);
    s.stream.reset(mem);
    s.serverVersion = s.clientVersion = 257;
    s.curOp = opGet;
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/Web/Forms/Busy app");
    s.idleAfter = -1;
    EXPECT_EQ(DoRADForm(s), 1081);
    s.FlushOutput();
    HTTPSetSearchHitListWait(saved);
    EXPECT_EQ(mem->Output().rfind("HTTP/1.1 500", 0), 0u) << mem->Output().substr(0, 200);
    EXPECT_EQ(s.calls, std::vector<std::string>{"Close(30,0)"});
    EXPECT_EQ(s.curOp, opDone);
}

// ---- the calendar fill through the session's sorter --------------------------------------------

struct CpEntry {
    const char* name;
    uint32_t start, duration;
    int32_t repeat;
    uint16_t flags;     // the status word: 0x80 unread, 0x40 flagged
    // As with repeat, 0 means the field is not written to the item at all.
    int32_t completed;  // 1012
};

// The item's name holds its length in the first byte and has no ending zero; the copy has no
// bound, so a name must fit the array. The text is copied here, so the caller's buffer may go
// afterwards. Index must differ for each entry of a store, as the message id is made from it too.
MLItem CpRow(const CpEntry& e, int16_t objID, int32_t index) {
    MLItem m;
    MLItem::Init(&m);
    m.ObjID = objID;
    m.Index = index;
    m.OpenObjID = -1;
    m.ObjType = 4;
    m.FormID = 161;
    MLItem::SetStatus(&m, e.flags);
    m.name[0] = uint8_t(strlen(e.name));
    memcpy(m.name + 1, e.name, m.name[0]);
    MLItem::SetFieldLong(&m, 1001, int32_t(e.start));
    MLItem::SetFieldLong(&m, 1002, int32_t(e.duration));
    if (e.repeat) MLItem::SetFieldLong(&m, 1007, e.repeat);
    if (e.completed) MLItem::SetFieldLong(&m, 1012, e.completed);
    // The subject repeats the name in the same form with the length byte first, so "Sync" is
    // stored as 5 bytes.
    const std::string subject = std::string(1, char(strlen(e.name))) + e.name;
    MLItem::SetField(&m, 9, subject.data(), subject.size(), 0);
    MLItem::SetMessageID64(&m, uint32_t(0x300 + index), 0x10);
    return m;
}

class CalendarFill : public ::testing::Test {
  protected:
    // Builds by hand what a login and an opened calendar would leave behind: a connection marked
    // as logged in, a calendar object that is ready and a store filled with four entries. The fill
    // can then run without a server to talk to.
    void SetUp() override {
        conn = new CICMGConnObject(-1);
        conn->fState = kConnLoggedIn;
        s.SetConnection(conn);
        s.stream.reset(new CHTTPMemStream(""));
        cal = new CInetObject(conn, 2, nullptr);
        cal->ObjID = 61;
        cal->fObjType = 1;
        MLItem::Init(&cal->fOwnItem);
        cal->fOwnItem.ObjType = 1;
        cal->fOwnItem.SubType = 21;
        cal->fItemStore = new CMessageListData(160, nullptr);
        const CpEntry entries[] = {
            {"Standup", CpAt(2026, 1, 5, 8), 15 * 60, kRepeatDaily, 0, 0},
            {"Dentist", CpAt(2026, 12, 3, 10), kCpHour, 0, 0x80 | 0x40, 1},
            {"Review", CpAt(2026, 12, 10, 9), kCpHour, 0, 0, 0},
            {"Sync", CpAt(2026, 12, 10, 14), kCpHour, 0, 0, 0},
        };
        // The entries take indexes 0 to 3; tests that store more start at 4.
        for (size_t i = 0; i < sizeof entries / sizeof entries[0]; i++) {
            MLItem m = CpRow(entries[i], cal->ObjID, int32_t(i));
            cal->StoreItem(&m);
        }
        cal->State.state = kObjReady;
        s.fCurrent = cal;
    }
    // The order counts. The session lets go of the calendar and its sorters before the calendar is
    // released, and the connection, which the calendar was built on, is detached and deleted last.
    void TearDown() override {
        s.fCurrent = nullptr;
        s.fSorter.reset();
        s.todaySorter.reset();
        ClearFieldList(&s.calendarFields);
        cal->Release();
        s.SetConnection(nullptr);
        delete conn;
    }
    // An absent field reads as -1. Dates of 2026 lie above the signed 32-bit range on this scale
    // and come back negative, so callers cast them to uint32_t before comparing.
    int32_t Number(int16_t id, int32_t index = 0) {
        const FieldValue* v = FindFieldValue(&s.calendarFields, id, index);
        return v ? GetFieldValueNumber(v, false) : -1;
    }
    std::string Text(int16_t id, int32_t index) {
        const FieldValue* v = FindFieldValue(&s.calendarFields, id, index);
        uint64_t n = 0;
        const uint8_t* b = v ? GetFieldValueData(v, &n) : nullptr;
        return b ? std::string(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), n)) : "<none>";
    }
    // The subjects of day cell d in their order, read back through the sorter's positions.
    std::vector<std::string> Day(int32_t d) {
        // Field 5750 + d holds one position in the sorter for each entry of the cell, so cell 4 is
        // read from 5754. Each position leads to a meeting, and its object and index lead to the
        // stored item; "?" marks a meeting whose item cannot be found.
        std::vector<std::string> names;
        for (int32_t n = 0; n < CountFieldIndexes(&s.calendarFields, int16_t(5750 + d)); n++) {
            const tMeeting& m = s.Sorter()->Meeting(Number(int16_t(5750 + d), n));
            const MLItem* item = s.GetObjectListItem(m.objID, m.index);
            names.push_back(item ? std::string(reinterpret_cast<const char*>(item->name + 1), item->name[0]) : "?");
        }
        return names;
    }
    // Runs one fill as a request with this view and date would. The fields of an earlier fill are
    // not cleared here. The ASSERT ends only this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void Fill(int32_t view, const char* date, uint32_t options, bool noToday = true) {
        cal->fOwnItem.FormID = uint16_t(view);
        s.pURLArgs.reset(new CURLArgList());
        s.pURLArgs->Add("Date", date);
        if (noToday) s.pURLArgs->Add("NoTodayList", "");
        s.settings.calOpts = options;
        ASSERT_EQ(RunCalendarFormsFill(s), 0);
    }

    CICHTTP s;
    CICMGConnObject* conn = nullptr;
    CInetObject* cal = nullptr;
};

TEST_F(CalendarFill, EachViewFillsItsCellsRangeAndDays) {
    using Days = std::map<int32_t, std::vector<std::string>>;
    struct Row {
        int32_t view;
        const char* date;
        int32_t cells;
        // The month grid starts on a Sunday, so December 2026 begins with 29 November and cell 4
        // is 3 December. prev and next are counted from the date shown, not from the first cell:
        // the week of 10 December starts on the 6th but steps to the 3rd and the 17th. View 164
        // has no cells and steps to its own date.
        uint32_t first, prev, next;
        Days days;  // the days with more than the daily standup
        int32_t standups;  // days that list the standup
    } rows[] = {
        {158, "20261215", 42, CpAt(2026, 11, 29), CpAt(2026, 11, 15), CpAt(2027, 1, 15),
         {{4, {"Standup", "Dentist"}}, {11, {"Standup", "Review", "Sync"}}}, 42},
        {159, "20261210", 7, CpAt(2026, 12, 6), CpAt(2026, 12, 3), CpAt(2026, 12, 17),
         {{4, {"Standup", "Review", "Sync"}}}, 7},
        {160, "20261210", 1, CpAt(2026, 12, 10), CpAt(2026, 12, 9), CpAt(2026, 12, 11),
         {{0, {"Standup", "Review", "Sync"}}}, 1},
        {164, "20261203", 0, 0, CpAt(2026, 12, 3), CpAt(2026, 12, 3), {{0, {"Standup", "Dentist"}}}, 1},
        {167, "20261210", 1, CpAt(2026, 12, 10), CpAt(2026, 12, 9), CpAt(2026, 12, 11),
         {{0, {"Standup", "Review", "Sync"}}}, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("view " + std::to_string(r.view) + " on " + r.date);
        ClearFieldList(&s.calendarFields);
        ASSERT_NO_FATAL_FAILURE(Fill(r.view, r.date, 0x0E));
        EXPECT_EQ(CountFieldIdRange(&s.calendarFields, 1000, 1041), r.cells);
        if (r.cells) EXPECT_EQ(uint32_t(Number(1000)), r.first);
        for (int32_t i = 1; i < r.cells; i++) EXPECT_EQ(uint32_t(Number(int16_t(1000 + i))), r.first + i * kCpDay) << i;
        EXPECT_EQ(uint32_t(Number(1402)), r.prev);
        EXPECT_EQ(uint32_t(Number(1403)), r.next);
        ZPDateTimeRec d{};
        ASSERT_TRUE(ZPParseDateTime(r.date, &d, true));
        ZPSeconds shown = 0;
        ASSERT_TRUE(ZPDateToSeconds(&d, &shown));
        EXPECT_EQ(uint32_t(Number(1400)), uint32_t(shown));
        // The rows for views 160 and 167 expect the same cells and days; this field is what tells
        // the two apart.
        EXPECT_EQ(Number(1405), r.view == 167 ? 1 : -1);
        const uint32_t start = uint32_t(Number(3008)), last = uint32_t(Number(3009));
        // The last second belongs to the range, hence the + 1. For the month view that makes 42 *
        // 86400 = 3628800 seconds.
        EXPECT_EQ(last - start + 1, uint32_t(r.view == 158 ? 42 : r.view == 159 ? 7 : 1) * kCpDay);
        int32_t standups = 0;
        // All 42 cells are read for every view, so an entry placed outside a week or a single day
        // is noticed too.
        for (int32_t day = 0; day < 42; day++) {
            const std::vector<std::string> got = Day(day);
            standups += int32_t(std::count(got.begin(), got.end(), "Standup"));
            auto want = r.days.find(day);
            if (want != r.days.end()) EXPECT_EQ(got, want->second) << "day " << day;
            else if (!got.empty()) EXPECT_EQ(got, std::vector<std::string>{"Standup"}) << "day " << day;
        }
        // An empty cell passes the check in the loop, so this total is what catches a day that
        // lost its standup. It repeats daily from 5 January 2026 and therefore falls on each day
        // shown.
        EXPECT_EQ(standups, r.standups);
        // Plain fill: only the places, no display data, and no today list.
        EXPECT_EQ(CountFieldIdRange(&s.calendarFields, 2000, 2041), 0);
        EXPECT_EQ(CountFieldIdRange(&s.calendarFields, 10500, 10541), 0);
        EXPECT_EQ(CountFieldIdRange(&s.calendarFields, 4000, 4018), 0);
    }
}

TEST_F(CalendarFill, VerboseFieldsOfAnEntryAndTheTodayList) {
    ASSERT_NO_FATAL_FAILURE(Fill(158, "20261215", 0x0E | kCalOptVerbose, false));
    // Day 4 (3 December): the dentist first (10:00 after the standup at 8:00 sorts by the sorter's
    // own order; find it by its subject).
    int32_t dentist = -1;
    for (int32_t n = 0; n < CountFieldIndexes(&s.calendarFields, 5754); n++)
        if (Text(8004, n) == "Dentist") dentist = n;
    // ASSERT, because the position is used as an index in everything that follows. The fields read
    // below are a base number plus the day, so 6504 and 10504 belong to day 4.
    ASSERT_GE(dentist, 0);
    EXPECT_EQ(Text(10504, dentist), "<B><STRIKE>");
    EXPECT_EQ(Text(11004, dentist), "</STRIKE></B>");
    EXPECT_EQ(Text(6504, dentist), "/Icons/7016");  // unread: the icon itself
    EXPECT_EQ(Number(9004, dentist), int32_t(kCpHour));
    EXPECT_EQ(uint32_t(Number(5504, dentist)), CpAt(2026, 12, 3, 10));
    EXPECT_EQ(Number(10004, dentist), -256);  // no colour
    // The day holds exactly two entries, at positions 0 and 1, so the other one is found by
    // subtraction.
    const int32_t standup = 1 - dentist;
    EXPECT_EQ(Text(10504, standup), "");
    EXPECT_EQ(Text(6504, standup), "/Icons/b7016");  // read: the blank icon
    // The today list is today's standup (the real today: the standup repeats every day).
    ASSERT_EQ(CountFieldIndexes(&s.calendarFields, 4018), 1);
    EXPECT_EQ(Text(4008, 0), "Standup");
    EXPECT_EQ(Number(4010, 0), 15 * 60);
    ASSERT_NE(s.todaySorter, nullptr);
    ASSERT_NE(s.Sorter(), nullptr);
    // The month has 42 standups and three single entries, 45 in all, while the today list has one.
    // A sorter shared by both lists would fail this.
    EXPECT_GT(s.Sorter()->Count(), 40);  // the month's sorter is not the today list's
}

// The retreat runs from midnight on the 10th to midnight before the 13th. From noon on the 10th a
// full day is left less its last second, 86399; from 18:00 on the 12th only six hours remain. The
// daily standup is no all-day entry, so the list is expected to hold one entry and not two.
TEST_F(CalendarFill, TheDayViewsTodayListCutsAnEntryToItsDay) {
    // A three-day retreat seen from noon of its first day: the all-day today list of the day's
    // columns covers noon to noon, and the retreat is one entry cut at the list's end, not two
    // pieces split at midnight.
    MLItem m = CpRow({"Retreat", CpAt(2026, 12, 10), 3 * kCpDay, 0, 0, 0}, cal->ObjID, 4);
    cal->StoreItem(&m);
    struct Row {
        const char* date;
        uint32_t duration;  // of the one entry
    } rows[] = {
        {"2026-12-10 12:00", kCpDay - 1},  // the first day from noon: cut at the next noon
        {"2026-12-11 00:00", kCpDay - 1},  // a whole day inside it
        {"2026-12-12 18:00", 6 * kCpHour},  // its last evening: what is left of it
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("row: ") + r.date);
        ClearFieldList(&s.calendarFields);
        ASSERT_NO_FATAL_FAILURE(Fill(167, r.date, kCalOptAllDayEvents | kCalOptVerbose, false));
        ASSERT_EQ(CountFieldIndexes(&s.calendarFields, 4018), 1);
        EXPECT_EQ(Text(4008, 0), "Retreat");
        EXPECT_EQ(uint32_t(Number(4010, 0)), r.duration);
    }
}

TEST_F(CalendarFill, ADateThatNamesNoDayKeepsToday) {
    // The first fill gives the value to compare with. The bad dates that follow have a month 13, a
    // 30 February, an hour 25 and no text at all; none may be rounded to a nearby day.
    ASSERT_NO_FATAL_FAILURE(Fill(159, "none", 0x0E));
    const int32_t today = Number(1400);
    ASSERT_NE(today, -1);
    for (const char* bad : {"20261301", "20260230", "2026-12-10T25:00", ""}) {
        ClearFieldList(&s.calendarFields);
        ASSERT_NO_FATAL_FAILURE(Fill(159, bad, 0x0E));
        // The same day as without a date (the clock may pass a second between the two fills).
        EXPECT_LE(std::abs(Number(1400) - today), 2) << bad;
    }
    // The fields are not cleared before this fill, so it also shows that a good date replaces the
    // value held from before. The time of day is kept with the date.
    ASSERT_NO_FATAL_FAILURE(Fill(159, "2026-12-10 13:45", 0x0E));
    EXPECT_EQ(uint32_t(Number(1400)), CpAt(2026, 12, 10, 13, 45));
}

TEST_F(CalendarFill, TenThousandEntriesInOneDayStayBoundedAndInOrder) {
    auto* store = static_cast<CMessageListData*>(cal->fItemStore);
    (void)store;
    for (int32_t i = 0; i < 10000; i++) {
        char name[16];
        snprintf(name, sizeof name, "E%05d", i);
        // The starts are spread over 600 minutes, 9:00 to 18:59, so all of them stay within 17
        // December. With 10000 entries, 16 or 17 share each minute, which puts many equal start
        // times through the sorter.
        CpEntry e{name, CpAt(2026, 12, 17, 9) + uint32_t(i % 600) * 60, 60, 0, 0, 0};
        MLItem m = CpRow(e, cal->ObjID, 4 + i);
        cal->StoreItem(&m);
    }
    ASSERT_NO_FATAL_FAILURE(Fill(158, "20261215", 0x0E | kCalOptVerbose));
    // 17 December is day 18 of the view: every entry and the standup, numbered 0 ... 10000.
    const int32_t count = CountFieldIndexes(&s.calendarFields, 5768);
    EXPECT_EQ(count, 10001);
    // Neighbouring entries of the day must have neighbouring positions in the sorter, with no gap
    // or repeat. ASSERT stops at the first break, which keeps one fault from printing thousands of
    // failures.
    for (int32_t n = 0; n < count; n++) ASSERT_EQ(Number(5768, n), Number(5768, 0) + n) << n;
    EXPECT_EQ(CountFieldIndexes(&s.calendarFields, 12018), 0);  // no 8010 names in the fixture
    EXPECT_EQ(CountFieldIndexes(&s.calendarFields, 8018), 10001);
}

}  // namespace
