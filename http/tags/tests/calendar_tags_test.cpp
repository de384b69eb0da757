// The calendar entry tags over a month view of December 2026 laid out by the meeting sorter: the
// entries of each day by their places, every datum of an entry, the URLs of entries of this and of
// a linked calendar, and places that name nothing (out of the view, past the day's entries, gone).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/calendar.h"
#include "data/calendar_recur.h"
#include "data/ml_data.h"
#include "data/ml_item.h"
#include "http/calendar_pages.h"
#include "http/http_session.h"
#include "http/script/is_script.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "tag_items.h"
#include "zp/zp_date.h"

namespace {

constexpr uint32_t kMin = 60, kHour = 3600, kDay = 86400;
constexpr int16_t kOwnCalendar = 71, kTeamCalendar = 72;

uint32_t At(int y, int mo, int d, int h = 0, int mi = 0) {
    ZPDateTimeRec r{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), 0, 0};
    ZPSeconds s = 0;
    EXPECT_TRUE(ZPDateToSeconds(&r, &s));
    return uint32_t(s);
}

// One entry of a calendar as its listing row carries it.
struct Entry {
    std::string name;
    uint32_t start = 0, duration = kHour;
    int32_t repeat = kRepeatNone;
    uint32_t repeatEnd = 0;
    std::string subject;  // field 9; empty: none
    int32_t colour = 0;   // 1003
    int32_t busy = 0;     // 1010
    int32_t status = 0;   // 1012
    int32_t reminder = 0, lead = 0;  // 1008, 1005
    bool task = false;    // 1011
    uint16_t statusFlags = 0;
};

MLItem Row(const Entry& e, int16_t objID, int32_t index) {
    MLItem m = tagtest::Item(e.name, 4);
    m.ObjID = objID;
    m.Index = index;
    m.FormID = 161;
    MLItem::SetFieldLong(&m, 1001, int32_t(e.start));
    MLItem::SetFieldLong(&m, 1002, int32_t(e.duration));
    if (e.repeat) MLItem::SetFieldLong(&m, 1007, e.repeat);
    if (e.repeatEnd) MLItem::SetFieldLong(&m, 1004, int32_t(e.repeatEnd));
    if (e.colour) MLItem::SetFieldLong(&m, 1003, e.colour);
    if (e.busy) MLItem::SetFieldLong(&m, 1010, e.busy);
    if (e.status) MLItem::SetFieldLong(&m, 1012, e.status);
    if (e.reminder) MLItem::SetFieldLong(&m, 1008, e.reminder);
    if (e.lead) MLItem::SetFieldLong(&m, 1005, e.lead);
    if (e.task) MLItem::SetFieldLong(&m, 1011, 1);
    if (!e.subject.empty()) {
        std::string counted = std::string(1, char(e.subject.size())) + e.subject;
        MLItem::SetField(&m, 9, counted.data(), counted.size(), 0);
    }
    MLItem::SetStatus(&m, e.statusFlags);
    MLItem::SetMessageID64(&m, uint32_t(0x100 + objID * 100 + index), 0x10);
    return m;
}

// December 2026 as a month view shows it: 42 days from Sunday 29 November.
const uint32_t kViewStart = At(2026, 11, 29);

std::vector<Entry> OwnEntries() {
    std::vector<Entry> e(6);
    e[0].name = "Holiday watch";  // daily for a hundred years, marked free
    e[0].start = At(1940, 1, 1, 9);
    e[0].duration = 30 * kMin;
    e[0].repeat = kRepeatDaily;
    e[0].repeatEnd = At(2039, 12, 31);
    e[0].busy = 10;
    e[1].name = "Dentist";  // once, completed, with a subject that needs encoding
    e[1].start = At(2026, 12, 3, 10);
    e[1].subject = "<Plan> & \"Budget\"";
    e[1].status = 1;
    e[1].reminder = 1;
    e[1].lead = 900;
    e[2].name = "Gym";  // weekly on Tuesdays from 1 December, coloured
    e[2].start = At(2026, 12, 1, 18);
    e[2].repeat = kRepeatWeekly;
    e[2].colour = 0x11223300;
    e[3].name = "Trip";  // two whole days
    e[3].start = At(2026, 12, 18);
    e[3].duration = 2 * kDay;
    e[4].name = "Report";  // a task due on 10 December, flagged: overdue on the view's today
    e[4].start = At(2026, 12, 10, 9);
    e[4].task = true;
    e[4].statusFlags = 0x40;
    e[5].name = "Old";  // long before the view
    e[5].start = At(2025, 1, 1, 9);
    return e;
}

class CalendarTags : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        HTTPInstallTags();
        conn = new CICMGConnObject(-1);
        conn->fState = kConnLoggedIn;
        s.SetConnection(conn);
        s.isUserLogin = 1;
        item = tagtest::Item("Page", 1);
        own = Calendar(kOwnCalendar, "Calendar", OwnEntries());
        Entry sync;
        sync.name = "Team sync";
        sync.start = At(2026, 12, 10, 14);
        team = Calendar(kTeamCalendar, "Team calendar", {sync});
        MLItem::SetMessageID64(&team->fOwnItem, 0x1A, 0x0B);
        s.fCurrent = own;
        Sort();
    }
    void TearDown() override {
        s.fCurrent = nullptr;
        s.fSorter.reset();
        ClearFieldList(&s.calendarFields);
        own->Release();
        team->Release();
        s.SetConnection(nullptr);
        delete conn;
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    CInetObject* Calendar(int16_t objID, const std::string& name, const std::vector<Entry>& entries) {
        CInetObject* c = new CInetObject(conn, 2, nullptr);
        c->ObjID = objID;
        c->fObjType = 1;
        c->fOwnItem = tagtest::Item(name, 1);
        c->fOwnItem.SubType = 21;
        c->fItemStore = new CMessageListData(160, nullptr);
        for (size_t i = 0; i < entries.size(); i++) {
            MLItem m = Row(entries[i], objID, int32_t(i));
            c->StoreItem(&m);
        }
        c->State.state = kObjReady;
        return c;
    }
    // The month's sorter run as the session makes it (now: 15 December, noon), the places by day.
    void Sort() {
        s.fSorter.reset(new CMeetingSorter(kViewStart, kViewStart + 42 * kDay, At(2026, 12, 15, 12), 1, 0x7F, 0, 0,
                                           21, 1, 2));
        for (CInetObject* c : {own, team})
            for (int32_t r = 0; r < c->ListingStore()->RowCount(); r++) {
                CalendarEntryInfo info;
                GetCalendarInfo(c->ListingStore()->GetItem(r), &info);
                info.objID = c->ObjID;
                s.fSorter->AddEntry(info);
            }
        s.fSorter->Finish(kOwnCalendar);
        ClearFieldList(&s.calendarFields);
        ASSERT_TRUE(HTTPRecordCalendarDays(s, &s.calendarFields, *s.fSorter, kViewStart));
    }
    std::string Run(const std::string& text) { return tagtest::RunText(s, text, FormTagTable, &item, 1); }

    CICHTTP s;
    MLItem item;
    CICMGConnObject* conn = nullptr;
    CInetObject *own = nullptr, *team = nullptr;
};

uint32_t DayOf(int y, int m, int d) { return (At(y, m, d) - kViewStart) / kDay; }

// The names of each day's entries of the month, in the sorter's order.
std::vector<std::vector<std::string>> MonthNames() {
    const std::string h = "Holiday watch", g = "Gym";
    std::vector<std::vector<std::string>> want(42, {h});
    for (int d : {1, 8, 15, 22, 29}) want[DayOf(2026, 12, d)] = {h, g};
    want[DayOf(2027, 1, 5)] = {h, g};
    want[DayOf(2026, 12, 3)] = {h, "Dentist"};
    want[DayOf(2026, 12, 10)] = {h, "Team sync"};
    want[DayOf(2026, 12, 15)] = {h, g, "Report"};  // the overdue task under today, after the events
    want[DayOf(2026, 12, 18)] = {"Trip", h};
    want[DayOf(2026, 12, 19)] = {"Trip", h};
    return want;
}

std::string SourceFile(const char* path) {
    std::ifstream f(std::string(ZR_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

// The cells of a rendered month page: for each day (data-day), its count and the subjects of its
// entries as written.
struct Cell {
    int count = -1;
    std::vector<std::string> subjects, starts;
};
std::vector<Cell> MonthCells(const std::string& page) {
    std::vector<Cell> cells(42);
    size_t at = 0;
    const std::string open = "<td class=\"day\" data-day=\"";
    while ((at = page.find(open, at)) != std::string::npos) {
        at += open.size();
        const int day = atoi(page.c_str() + at);
        const size_t end = page.find("</td>", at);
        if (day < 0 || day >= 42 || end == std::string::npos) break;
        Cell& c = cells[size_t(day)];
        c.count = atoi(page.c_str() + page.find("data-count=\"", at) + 12);
        for (size_t p = page.find("<time datetime=\"", at); p < end; p = page.find("<time datetime=\"", p + 1))
            c.starts.push_back(page.substr(p + 16, 10));
        const std::string subject = "<span class=\"subject\">";
        for (size_t p = page.find(subject, at); p < end; p = page.find(subject, p + 1)) {
            const size_t from = p + subject.size();
            c.subjects.push_back(page.substr(from, page.find("</span></a>", from) - from));
        }
        at = end;
    }
    return cells;
}

// Each day of the view: its count and its entries' names in order (nothing past the last one).
TEST_F(CalendarTags, EveryDayOfTheMonthListsItsEntriesInOrder) {
    const std::vector<std::vector<std::string>> want = MonthNames();
    for (size_t d = 0; d < want.size(); d++) {
        const std::string day = std::to_string(d);
        std::string tpl = "<X-MG-CALENDAR-ITEM-COUNT " + day + ">|<X-MG-CALENDAR-ITEM " + day + " NITEMS>:";
        std::string expected = std::to_string(want[d].size()) + "|" + std::to_string(want[d].size()) + ":";
        for (size_t n = 0; n < 4; n++) {
            tpl += "<X-MG-CALENDAR-ITEM " + day + "." + std::to_string(n) + " DATA[Name]>;";
            expected += (n < want[d].size() ? want[d][n] : "") + ";";
        }
        EXPECT_EQ(Run(tpl), expected) << "day " << d << ": " << tpl;
    }
}

TEST_F(CalendarTags, DataOfAnEntry) {
    const std::string dentist = std::to_string(DayOf(2026, 12, 3)) + ".1";
    const std::string gym = std::to_string(DayOf(2026, 12, 8)) + ".1";
    const std::string today = std::to_string(DayOf(2026, 12, 15));
    const std::string trip1 = std::to_string(DayOf(2026, 12, 18)) + ".0";
    const std::string trip2 = std::to_string(DayOf(2026, 12, 19)) + ".0";
    const std::string watch = std::to_string(DayOf(2026, 12, 3)) + ".0";
    const std::string sync = std::to_string(DayOf(2026, 12, 10)) + ".1";
    const struct {
        std::string tag;
        const char* want;
    } rows[] = {
        {dentist + " START \"%Y-%m-%d %H:%M\"", "2026-12-03 10:00"},
        {dentist + " END \"%Y-%m-%d %H:%M\"", "2026-12-03 11:00"},
        {dentist + " END '%d.%H'", "03.11"},
        {gym + " REPEATSTART %d.%H", "08.18"},
        {trip2 + " REPEATSTART %d.%H", "18.00"},
        {dentist + " DURATION NUMBER", "3600"},
        {watch + " DURATION NUMBER", "1800"},
        {watch + " BUSY FREE", "1"},
        {watch + " BUSY BUSY", "0"},
        {watch + " BUSYSTATE", "10"},
        {dentist + " BUSY BUSY", "1"},
        {dentist + " BUSY TENTATIVE", "0"},
        {dentist + " COLOR", "#ffffff"},
        {gym + " COLOR", "#112233"},
        {trip1 + " CONTINUED", "0"},
        {trip2 + " CONTINUED", "1"},
        {trip1 + " ALLDAYEVENT", "1"},
        {dentist + " ALLDAYEVENT", "0"},
        {today + ".2 OVERDUE", "1"},
        {today + ".2 TODO", "1"},
        {today + ".1 TODO", "0"},
        {dentist + " FOREIGN", "0"},
        {dentist + " STATUS COMPLETED", "1"},
        {dentist + " STATUS NOTSTARTED", "0"},
        {dentist + " STATUS", "1"},
        {gym + " STATUS INPROGRESS", "0"},
        {dentist + " REMINDER OWNER", "1"},
        {dentist + " REMINDER NONE", "0"},
        {dentist + " REMINDER SECONDS", "900"},
        {dentist + " REMINDER", "1"},
        {gym + " REPEATTYPE WEEKLY", "1"},
        {gym + " REPEATTYPE DAILY", "0"},
        {gym + " REPEATTYPE", "2"},
        {watch + " REPEATTYPE DAILY", "1"},
        {dentist + " REPEATTYPE NONE", "1"},
        {dentist + " SUBJECT", "<s>&lt;Plan&gt; &amp; &quot;Budget&quot;</s>"},
        {today + ".2 SUBJECT", "<b><font color=\"#FF0000\">Report</font></b>"},
        {gym + " SUBJECT", "Gym"},
        {sync + " INHERITED", "1"},
        {dentist + " INHERITED", "0"},
        {dentist + " DATA[Name]", "Dentist"},
        {dentist + " COLUMN[7]", "Dentist"},
        {dentist + " DATA[Bogus]", ""},
        {dentist + " MEETINGTIME", ""},
        {dentist, ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM " + row.tag + ">"), row.want) << "CALENDAR-ITEM " << row.tag;
}

// Places that name no entry print nothing: outside the view, past a day's entries, numbers that
// are no place, the today list that this page has not, a position past the sorter's entries, an
// entry whose calendar is no longer open.
TEST_F(CalendarTags, PlacesWithoutAnEntryPrintNothing) {
    const struct {
        const char* tag;
        const char* want;
    } rows[] = {
        {"<X-MG-CALENDAR-ITEM 4.7 START>", ""},
        {"<X-MG-CALENDAR-ITEM 42.0 START>", ""},
        {"<X-MG-CALENDAR-ITEM -1.0 START>", ""},
        {"<X-MG-CALENDAR-ITEM 4.-1 START>", ""},
        {"<X-MG-CALENDAR-ITEM 99999999999.0 START>", ""},
        {"<X-MG-CALENDAR-ITEM 4.99999999999 START>", ""},
        {"<X-MG-CALENDAR-ITEM 70000.0 START>", ""},
        {"<X-MG-CALENDAR-ITEM 0 START>", ""},
        {"<X-MG-CALENDAR-ITEM NITEMS>", "0"},
        {"<X-MG-CALENDAR-ITEM-COUNT>", "0"},
        {"<X-MG-CALENDAR-ITEM-COUNT 42>", "0"},
        {"<X-MG-CALENDAR-ITEM-COUNT -5>", "0"},
        {"<X-MG-CALENDAR-ITEM 42 NITEMS>", "0"},
        {"<X-MG-CALENDAR-ITEM 3.70000 NITEMS>", "0"},
        {"<X-MG-CALENDAR-ITEM-URI 4.7>", ""},
        {"<X-MG-CALENDAR-ITEM-URI 0>", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(Run(row.tag), row.want) << row.tag;

    // After a dot the number is the day that NITEMS counts.
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM 0." + std::to_string(DayOf(2026, 12, 15)) + " NITEMS>"), "3");

    // A recorded place whose position lies past the sorter's entries.
    FieldValue v{};
    ClearFieldValue(&v);
    SetFieldValueLong(&v, s.fSorter->Count(), int16_t(kCalendarDayFieldBase + 5), 7);
    ASSERT_TRUE(AddFieldValue(&s.calendarFields, &v));
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM 5.7 START>"), "");

    // The linked calendar closed: its entries' items are gone.
    const std::string sync = std::to_string(DayOf(2026, 12, 10)) + ".1";
    ASSERT_EQ(Run("<X-MG-CALENDAR-ITEM " + sync + " DATA[Name]>"), "Team sync");
    team->ObjID = 99;
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM " + sync + " DATA[Name]>"), "");
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM-URI " + sync + ">"), "");
    // Recorded again without that calendar, the day holds only what the page can show.
    ClearFieldList(&s.calendarFields);
    ASSERT_TRUE(HTTPRecordCalendarDays(s, &s.calendarFields, *s.fSorter, kViewStart));
    const std::string day = std::to_string(DayOf(2026, 12, 10));
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM-COUNT " + day + ">|<X-MG-CALENDAR-ITEM " + day + ".0 DATA[Name]>|<X-MG-CALENDAR-ITEM " +
                  day + ".1 DATA[Name]>"),
              "1|Holiday watch|");
    team->ObjID = kTeamCalendar;
}

// The today list: its own sorter and field, counted and read without a day.
TEST_F(CalendarTags, TodayList) {
    const uint32_t day = At(2026, 12, 15);
    s.todaySorter.reset(new CMeetingSorter(day, day + kDay, day + 12 * kHour, 1, 0x107F, 0, 0, 21, 1, 2));
    for (int32_t r = 0; r < own->ListingStore()->RowCount(); r++) {
        CalendarEntryInfo info;
        GetCalendarInfo(own->ListingStore()->GetItem(r), &info);
        info.objID = kOwnCalendar;
        s.todaySorter->AddEntry(info);
    }
    s.todaySorter->Finish(kOwnCalendar);
    ASSERT_TRUE(HTTPRecordTodayList(&s.calendarFields, *s.todaySorter));
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM NITEMS>|<X-MG-CALENDAR-ITEM-COUNT>"), "3|3");
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM 0 DATA[Name]>,<X-MG-CALENDAR-ITEM 1 DATA[Name]>,"
                  "<X-MG-CALENDAR-ITEM 2 DATA[Name]>,<X-MG-CALENDAR-ITEM 3 DATA[Name]>"),
              "Holiday watch,Gym,Report,");
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM 1 START %H:%M>"), "18:00");
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM 7 START>"), "");
    s.todaySorter.reset();
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM 1 START %H:%M>"), "") << "no today list without its sorter";
}

TEST_F(CalendarTags, EntryURLs) {
    const std::string dentist = std::to_string(DayOf(2026, 12, 3)) + ".1";
    const std::string sync = std::to_string(DayOf(2026, 12, 10)) + ".1";
    // This calendar's entry: its own URL only.
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM-URI " + dentist + ">"), "00001CBD-00000010");
    // Another calendar's entry: that calendar's element first, by its ids...
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM-URI " + sync + ">"), "0000001A-0000000B/00001D20-00000010");
    // ...in the F form when its high word marks one...
    MLItem::SetMessageID64(&team->fOwnItem, 0x1A, 0x80000005u);
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM-URI " + sync + ">"), "FOV5-0000001A/00001D20-00000010");
    // ...and by the row that links to it when it was opened from this calendar.
    MLItem link = tagtest::Item("Team link", 1);
    link.ObjID = kOwnCalendar;
    MLItem::SetMessageID64(&link, 0x152, 0x1092);
    const int32_t linkRow = own->ListingStore()->RowCount();
    ASSERT_EQ(own->ListingStore()->SetItem(linkRow, &link), 0);
    team->fOwnItem.ObjID = kOwnCalendar;
    team->fOwnItem.Index = linkRow;
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM-URI " + sync + ">"), "00000152-00001092/00001D20-00000010");
    team->fOwnItem.Index = 1;  // a row that is no calendar: the calendar's own item again
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM-URI " + sync + ">"), "FOV5-0000001A/00001D20-00000010");
    team->fOwnItem.ObjID = -1;
    // ...or by its name, encoded as a path element.
    MLItem::SetMessageID64(&team->fOwnItem, 0, 0);
    team->fOwnItem = tagtest::Item("<Team> & \"Co\"", 1);
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM-URI " + sync + ">"), "%3CTeam%3E%20%26%20%22Co%22/00001D20-00000010");
}

// Entries repeating every minute for a hundred years: the sorter stops each at its most
// occurrences, and every place recorded names an entry of the view.
TEST_F(CalendarTags, MinuteSeriesOverAHundredYearsStaysBounded) {
    std::vector<Entry> many(3);
    for (size_t i = 0; i < many.size(); i++) {
        many[i].name = "Tick " + std::to_string(i);
        many[i].start = At(1940, 1, 1, 0, int(i));
        many[i].duration = kMin;
        many[i].repeat = kRepeatMinutely;
        many[i].repeatEnd = At(2039, 12, 31);
    }
    CInetObject* ticks = Calendar(73, "Ticks", many);
    s.fCurrent = ticks;
    s.fSorter.reset(new CMeetingSorter(kViewStart, kViewStart + 42 * kDay, At(2026, 12, 15, 12), 1, 0x7F, 0, 0, 21,
                                       1, 2));
    for (int32_t r = 0; r < ticks->ListingStore()->RowCount(); r++) {
        CalendarEntryInfo info;
        GetCalendarInfo(ticks->ListingStore()->GetItem(r), &info);
        info.objID = 73;
        s.fSorter->AddEntry(info);
    }
    s.fSorter->Finish(73);
    ClearFieldList(&s.calendarFields);
    ASSERT_TRUE(HTTPRecordCalendarDays(s, &s.calendarFields, *s.fSorter, kViewStart));
    const int32_t cap = s.fSorter->maxOccurrences;
    EXPECT_LE(s.fSorter->Count(), 3 * cap);
    int32_t places = 0;
    for (int d = 0; d < 42; d++) places += CountFieldIndexes(&s.calendarFields, int16_t(kCalendarDayFieldBase + d));
    EXPECT_EQ(places, s.fSorter->Count());
    // The first day holds the first ticks of all three; the last place of the day reads an entry.
    const int32_t first = CountFieldIndexes(&s.calendarFields, kCalendarDayFieldBase);
    ASSERT_GT(first, 0);
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM 0." + std::to_string(first - 1) + " START %d>"), "29");
    EXPECT_EQ(Run("<X-MG-CALENDAR-ITEM 0." + std::to_string(first) + " START %d>"), "");
    // The month page shows each of them once, and nothing else.
    HTTPInstallScriptRoom();
    auto* stream = new CHTTPMemStream("");
    stream->Hold(true);
    s.stream.reset(stream);
    const std::string page = Run(SourceFile("http/web/templates/en/-158"));
    TemplateSetScriptHooks(TemplateScriptHooks{});
    size_t shown = 0;
    for (size_t p = page.find("<a class=\"entry\""); p != std::string::npos; p = page.find("<a class=\"entry\"", p + 1))
        shown++;
    EXPECT_EQ(shown, size_t(s.fSorter->Count()));
    EXPECT_EQ(MonthCells(page)[0].count, first);
    s.fCurrent = own;
    s.fSorter.reset();
    ticks->Release();
}

// The project's month template over the month: every day's cell holds its entries, on their days.
TEST_F(CalendarTags, MonthTemplateShowsEachEntryOnItsDay) {
    HTTPInstallScriptRoom();
    auto* stream = new CHTTPMemStream("");
    stream->Hold(true);  // the browser stays connected while the page's loops run
    s.stream.reset(stream);
    const std::string text = SourceFile("http/web/templates/en/-158");
    ASSERT_FALSE(text.empty());
    std::string page = Run(text);
    TemplateSetScriptHooks(TemplateScriptHooks{});
    std::vector<std::vector<std::string>> want = MonthNames();
    // The subjects as the page marks them.
    for (auto& day : want)
        for (std::string& n : day)
            if (n == "Dentist") n = "<s>&lt;Plan&gt; &amp; &quot;Budget&quot;</s>";
            else if (n == "Report") n = "<b><font color=\"#FF0000\">Report</font></b>";
    const std::vector<Cell> cells = MonthCells(page);
    for (size_t d = 0; d < 42; d++) {
        char date[16];
        const uint32_t t = kViewStart + uint32_t(d) * kDay;
        ZPDateTimeRec r{};
        ZPSecondsToDate(ZPSeconds(t), &r);
        snprintf(date, sizeof date, "%04d-%02d-%02d", r.year, r.month, r.day);
        EXPECT_EQ(cells[d].count, int(want[d].size())) << "day " << d;
        EXPECT_EQ(cells[d].subjects, want[d]) << "day " << d;
        // Every entry's start shown in a day's cell is that day (the task shows its due start).
        for (size_t n = 0; n < cells[d].starts.size(); n++)
            if (cells[d].subjects[n].find("Report") == std::string::npos)
                EXPECT_EQ(cells[d].starts[n], date) << "day " << d << " entry " << n;
    }
    EXPECT_NE(page.find("href=\"0000001A-0000000B/00001D20-00000010\""), std::string::npos)
        << "the linked calendar's entry links through its calendar";
}

}  // namespace
