// Calendars and address books through the session API against the demo seed's section "Calendars
// and address books": each calendar item and contact is opened as a calendar or contact client's
// gateway opens it (its row, its form fields, its attendees or members, its description), written
// by the gateway's calendar and contact writers, and read back by python3-icalendar and
// python3-vobject; the meeting sorter lays out a calendar over a date range, opening the calendar
// of another user that a link shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "data/calendar.h"
#include "inet_core_fixture.h"
#include "mime/inet_msg.h"
#include "mime/name_trans.h"
#include "mime/vcal.h"
#include "zp/zp_tz.h"

namespace calendarstest {

std::string ItemText(const MLItem* item, uint16_t field) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = item ? MLItem::FindField(item, field, &kind, &length) : nullptr;
    if (!v) return "";
    if (kind == 0 && length > 0 && v[0] == length - 1) return std::string(reinterpret_cast<const char*>(v + 1), length - 1);
    return std::string(reinterpret_cast<const char*>(v), length);
}

// A form field's value as a list item's field record holds it: numbers big-endian, a text with its
// count byte, other values as they are.
std::string FieldBytes(const FieldValue* v) {
    uint64_t n = 0;
    switch (v->type) {
    case 6:
    case 7: {
        const uint16_t x = uint16_t(GetFieldValueNumber(v, false));
        return std::string{char(x >> 8), char(x)};
    }
    case 14: {
        const uint32_t x = uint32_t(GetFieldValueNumber(v, false));
        return std::string{char(x >> 24), char(x >> 16), char(x >> 8), char(x)};
    }
    case 0: {
        const uint8_t* d = GetFieldValueData(v, &n);
        return char(uint8_t(n)) + std::string(reinterpret_cast<const char*>(d), size_t(n));
    }
    case 80:
    case 100:
    case 107: {
        const uint8_t* d = GetFieldValueData(v, &n);
        return std::string(reinterpret_cast<const char*>(d), size_t(n));
    }
    default: {
        const uint8_t* d = GetFieldValueHandle(v, &n);
        return d ? std::string(reinterpret_cast<const char*>(d), size_t(n)) : std::string();
    }
    }
}

// What a reader printed of one file: key -> value.
using Reading = std::map<std::string, std::string>;

// Runs the reader script over the files; one reading per file, in the order given.
std::vector<Reading> ReadWithPython(const std::string& mode, const std::vector<std::string>& files) {
    std::string cmd = "/usr/bin/python3 " ZR_SOURCE_DIR "/coresrv/tests/py/calendar_cards_read.py " + mode;
    for (const std::string& f : files) cmd += " '" + f + "'";
    std::vector<Reading> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string key = line.substr(0, tab), value = line.substr(tab + 1);
        if (key == "file") out.emplace_back();
        if (!out.empty()) out.back()[key] = value;
    }
    return out;
}

class CalendarsTest : public CoreFixture {
protected:
    void SetUp() override {
        // A fixed server clock (early in 1907): the sorter's "today" lies before every seeded date,
        // whenever the test runs.
        cfg.deterministic = true;
        CoreFixture::SetUp();
        if (HasFatalFailure()) return;
        oldZone = GetInetMsgServerZone();
        zone = ZPTZFindByName("Europe/Berlin");
        ASSERT_NE(zone, 0u);
        SetInetMsgServerZone(zone);
        // The directory as the gateway has it from the server's directory synchronisation.
        NameMapClear();
        NameMapSetPrimary("Demo Site", "demo.example");
        NameMapAddSite("Demo Site", "demo.example");
        for (const char* user : {"demo", "bob", "carol"}) {
            tDirUser u{};
            std::snprintf(u.name, sizeof u.name, "%s", user);
            std::snprintf(u.site, sizeof u.site, "Demo Site");
            std::snprintf(u.aliases, sizeof u.aliases, "%s", user);
            NameMapAddEntry(u);
        }
    }
    void TearDown() override {
        NameMapClear();
        SetInetMsgServerZone(oldZone);
        CoreFixture::TearDown();
    }
    static void Login(GatewaySession& s) { ASSERT_EQ(LoginAs(s, "demo", "demo-pass"), 0); }
    // Opens a folder of demo's desktop by its name and waits for its listing; its ObjID or -1.
    static int16_t OpenFolder(GatewaySession& s, const std::string& name) {
        if (s.OpenPathSpecial(2, ("|/0:-1|" + name).c_str(), nullptr, nullptr) != 0) return -1;
        if (s.WaitForObject(-1) != 0) return -1;
        return s.GetCurrentObjID();
    }
    static int16_t RowOf(GatewaySession& s, int16_t objID, const std::string& name) {
        CInetObject* o = s.GetInetObject(objID);
        CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
        for (int32_t i = 0; rows && i < rows->RowCount(); i++)
            if (const MLItem* item = s.GetObjectListItem(objID, i); item && ItemText(item, 8010) == name) return int16_t(i);
        return -1;
    }
    // The item at that row opened as the gateway's calendar and contact writers open it: a copy of
    // its row, its form fields laid over a copy of the row, its attendees or members as a
    // recipient list (an entry that cannot be added fails the open), and its description.
    struct Opened {
        MLItem row, fields;
        CRecipientList* people = nullptr;
        int32_t peopleCount = 0;
        std::string description;
        ~Opened() { DeleteRecipientList(&people); }
    };
    static ::testing::AssertionResult OpenItem(GatewaySession& s, int16_t folder, int16_t row, Opened* out) {
        const MLItem* listed = s.GetObjectListItem(folder, row);
        if (!listed) return ::testing::AssertionFailure() << "no row " << row;
        MLItem::CopyFrom(&out->row, listed);
        if (ZPErr e = s.OpenObject(folder, row, false)) return ::testing::AssertionFailure() << "open: " << e;
        if (ZPErr e = s.WaitForObject(-1)) return ::testing::AssertionFailure() << "wait: " << e;
        // As the writers' callers do: a row without a form takes the open object's.
        if (out->row.FormID == 0) out->row.FormID = uint16_t(s.GetObjectFormID(-1));
        MLItem::CopyFrom(&out->fields, &out->row);
        if (FieldList* form = s.GetObjectFormFields(-1))
            for (int32_t i = 0; i < GetFieldCount(form); i++) {
                const FieldValue* v = GetFieldAt(form, i);
                if (!v || v->index != -1) continue;
                const std::string bytes = FieldBytes(v);
                MLItem::SetFieldData(&out->fields, uint16_t(v->fieldID), uint16_t(v->type), bytes.data(), bytes.size());
            }
        if (CMessageListData* people = s.GetObjectAttachmentList(-1))
            for (int32_t i = 0; i < people->RowCount(); i++) {
                const MLItem* p = people->GetItem(i);
                if (!p) continue;
                if (!AddCalendarRecipient(&out->people, p))
                    return ::testing::AssertionFailure()
                           << "entry " << i << " of the item's people (type " << int(p->ObjType) << ", \""
                           << std::string(reinterpret_cast<const char*>(p->name + 1), p->name[0]) << "\", 8010 \""
                           << ItemText(p, 8010) << "\") cannot be added";
                out->peopleCount++;
            }
        if (ZPHandle body = s.GetBodyData(-1)) out->description = stacktest::Bytes(body).substr(0, size_t(s.GetBodyLength(-1)));
        s.CloseObject(0);
        return ::testing::AssertionSuccess();
    }
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = scratch.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    uint32_t zone = 0, oldZone = 0;
};

// ---- calendar items ------------------------------------------------------------------------

// One calendar item of the seed: where it is, and what a calendar client reads of it. A key not
// named is expected absent; "*" is any non-empty value.
struct ItemCase {
    const char* name;
    const char* folder;
    const char* link;  // a linked calendar of the folder that holds the item, or ""
    const char* entry;
    std::map<std::string, std::string> expected;
};

std::ostream& operator<<(std::ostream& out, const ItemCase& c) { return out << c.name; }

const char kTZ[] = "Europe/Berlin";

const ItemCase kItems[] = {
    {"WeeklyMeetingWithAlarmAttendeesAndStoredProperties", "Work calendar", "", "Design review",
     {{"comp", "VEVENT"},
      {"summary", "Design review"},
      {"uid", "design-review-2027@demo.example"},
      {"prodid", "-//Demo//Planner 2.0//EN"},
      {"dtstart", "20270322T100000"},
      {"dtend", "20270322T110000"},
      {"tzid", kTZ},
      {"freq", "WEEKLY"},
      {"until", "2027-06-28"},
      {"created", "20270301T070000Z"},
      {"location", "Blue room"},
      {"sequence", "2"},
      {"transp", "OPAQUE"},
      {"x", "X-DEMO-TEAM=Platform"},
      {"trigger", "-900"},
      {"alarmx", "X-ALARM-SOUND=chime"},
      {"description", "Walk through the design of the next release."},
      // The owner (the user whose calendar holds the item) and the invited.
      {"attendees", "mailto:bob@demo.example,mailto:carol@demo.example,mailto:demo@demo.example"},
      {"organizer", "mailto:demo@demo.example"}}},
    {"DailyWithoutStoredPropertiesGetsAMadeUID", "Work calendar", "", "Daily check-in",
     {{"comp", "VEVENT"},
      {"summary", "Daily check-in"},
      {"uid", "*"},
      {"prodid", "*"},
      {"dtstart", "20270323T090000"},
      {"dtend", "20270323T091500"},
      {"tzid", kTZ},
      {"freq", "DAILY"},
      {"until", "2027-04-02"},
      {"sequence", "0"}}},
    {"SingleWithUrlGeoAndOneAttendee", "Work calendar", "", "Lunch with Carol",
     {{"comp", "VEVENT"},
      {"summary", "Lunch with Carol"},
      {"uid", "lunch-carol-0324@demo.example"},
      {"prodid", "*"},
      {"dtstart", "20270324T123000"},
      {"dtend", "20270324T133000"},
      {"tzid", kTZ},
      {"url", "https://demo.example/lunch"},
      {"geo", "52.52;13.40"},
      {"sequence", "0"},
      {"trigger", "-600"},
      {"attendees", "mailto:carol@demo.example,mailto:demo@demo.example"},
      {"organizer", "mailto:demo@demo.example"}}},
    {"StoredPropertiesWithoutUID", "Work calendar", "", "Imported meeting",
     {{"comp", "VEVENT"},
      {"summary", "Imported meeting"},
      {"uid", "*"},
      {"prodid", "-//Demo//Importer 1.0//EN"},
      {"dtstart", "20270325T150000"},
      {"dtend", "20270325T153000"},
      {"tzid", kTZ},
      {"sequence", "0"},
      {"x", "X-DEMO-NOTE=imported without a UID"}}},
    {"StoredPropertiesWithAnEmptyUID", "Work calendar", "", "Empty UID",
     {{"comp", "VEVENT"},
      {"summary", "Empty UID"},
      {"uid", "*"},
      {"prodid", "*"},
      {"dtstart", "20270326T160000"},
      {"dtend", "20270326T163000"},
      {"tzid", kTZ},
      {"sequence", "1"}}},
    {"StoredPropertiesThatAreNotGzip", "Work calendar", "", "Damaged properties",
     {{"comp", "VEVENT"},
      {"summary", "Damaged properties"},
      {"uid", "*"},
      {"prodid", "*"},
      {"dtstart", "20270325T140000"},
      {"dtend", "20270325T143000"},
      {"tzid", kTZ},
      {"sequence", "0"}}},
    {"AnotherUsersCalendarThroughALink", "Work calendar", "Bob's calendar", "Bob's planning",
     {{"comp", "VEVENT"},
      {"summary", "Bob's planning"},
      {"uid", "*"},
      {"prodid", "*"},
      {"dtstart", "20270323T140000"},
      {"dtend", "20270323T150000"},
      {"tzid", kTZ},
      {"sequence", "0"}}},
    {"TaskInProgressWithDueDateAndAlarm", "Task list", "", "Write report",
     {{"comp", "VTODO"},
      {"summary", "Write report"},
      {"uid", "write-report-0326@demo.example"},
      {"prodid", "*"},
      {"dtstart", "20270322T090000"},
      {"due", "20270326T170000"},
      {"tzid", kTZ},
      {"status", "IN-PROCESS"},
      {"sequence", "0"},
      {"x", "X-DEMO-PROJECT=Q1"},
      {"trigger", "-3600"},
      {"description", "The quarterly report, with figures."}}},
    {"CompletedTaskDueAfterItsDuration", "Task list", "", "File expenses",
     {{"comp", "VTODO"},
      {"summary", "File expenses"},
      {"uid", "*"},
      {"prodid", "*"},
      {"dtstart", "20270315T090000"},
      {"due", "20270315T100000"},
      {"tzid", kTZ},
      {"status", "COMPLETED"},
      {"completed", "20270316T102000Z"},
      {"sequence", "0"}}},
    {"WeeklyTask", "Task list", "", "Water plants",
     {{"comp", "VTODO"},
      {"summary", "Water plants"},
      {"uid", "*"},
      {"prodid", "*"},
      {"dtstart", "20270320T080000"},
      {"due", "20270320T081500"},
      {"tzid", kTZ},
      {"status", "NEEDS-ACTION"},
      {"freq", "WEEKLY"},
      {"sequence", "0"}}},
};

// The expected value against the reading: "*" any non-empty value; a value ending in ",*" the
// listed items first among more.
::testing::AssertionResult Matches(const Reading& got, const std::map<std::string, std::string>& expected) {
    static const char* const kChecked[] = {"comp", "summary", "uid", "prodid", "dtstart", "dtend", "due", "tzid",
                                           "freq", "until", "created", "completed", "location", "sequence", "transp",
                                           "url", "geo", "status", "x", "trigger", "alarmx", "description",
                                           "attendees", "organizer", "fn", "n", "title", "org", "tel", "note",
                                           "bday", "kind", "emails", "members", "photo"};
    auto read = got.find("read");
    if (read == got.end() || read->second != "ok")
        return ::testing::AssertionFailure() << "not read: " << (read == got.end() ? "(nothing)" : read->second);
    std::string faults;
    for (const char* key : kChecked) {
        auto e = expected.find(key);
        auto g = got.find(key);
        const std::string value = g == got.end() ? "(absent)" : g->second;
        bool ok = true;
        if (e == expected.end()) {
            ok = g == got.end();
        } else if (e->second == "*") {
            ok = g != got.end() && !g->second.empty();
        } else if (e->second.size() > 2 && e->second.compare(e->second.size() - 2, 2, ",*") == 0) {
            // Each listed item among the values read, which may hold more.
            const std::string want = "," + e->second.substr(0, e->second.size() - 2) + ",";
            const std::string have = "," + value + ",";
            for (size_t at = 1; ok && at < want.size();) {
                const size_t next = want.find(',', at);
                ok = have.find("," + want.substr(at, next - at) + ",") != std::string::npos;
                at = next + 1;
            }
        } else {
            ok = g != got.end() && g->second == e->second;
        }
        if (!ok) faults += std::string(" ") + key + "=" + value + " (expected " + (e == expected.end() ? "absent" : e->second) + ");";
    }
    if (!faults.empty()) return ::testing::AssertionFailure() << faults;
    return ::testing::AssertionSuccess();
}

class CalendarItemsTest : public CalendarsTest, public ::testing::WithParamInterface<ItemCase> {};

TEST_P(CalendarItemsTest, WrittenAsCalendarClientsReadThem) {
    const ItemCase& c = GetParam();
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    int16_t folder = OpenFolder(s, c.folder);
    ASSERT_GE(folder, 0);
    if (*c.link) {
        const int16_t link = RowOf(s, folder, c.link);
        ASSERT_GE(link, 0);
        ASSERT_EQ(s.OpenObject(folder, link, false), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        folder = s.GetCurrentObjID();
        ASSERT_TRUE(s.IsCalendarOpen(false));
    }
    const int16_t row = RowOf(s, folder, c.entry);
    ASSERT_GE(row, 0);
    Opened item;
    ASSERT_TRUE(OpenItem(s, folder, row, &item));
    // Fewer than two people (the owner among them) are no attendee list.
    if (item.peopleCount < 2) DeleteRecipientList(&item.people);
    ZPHandle h = ZPNewHandle(0);
    ASSERT_NE(h, ZPHandle(0));
    ZPHandle description = 0;
    if (!item.description.empty()) {
        description = ZPNewHandle(item.description.size());
        std::memcpy(ZPLockHandle(description), item.description.data(), item.description.size());
        ZPUnlockHandle(description);
    }
    VCalItemContext ctx;
    ctx.domain = "demo.example";
    ctx.itemDate = 3888000000u;
    const bool written = CalendarObjToVCalendar(h, &item.row, &item.fields, item.people, nullptr, description,
                                                uint32_t(item.description.size()), nullptr, ctx);
    const std::string text = stacktest::Bytes(h);
    ZPDisposeHandle(h);
    if (description) ZPDisposeHandle(description);
    ASSERT_TRUE(written);
    const std::vector<Reading> read = ReadWithPython("ics", {Write("item.ics", text)});
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(Matches(read[0], c.expected)) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, CalendarItemsTest, ::testing::ValuesIn(kItems),
                         [](const ::testing::TestParamInfo<ItemCase>& i) { return std::string(i.param.name); });

// The UIDs made for items without one of their own differ from item to item.
TEST_F(CalendarsTest, MadeUIDsAreTheItemsOwn) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    const int16_t folder = OpenFolder(s, "Work calendar");
    ASSERT_GE(folder, 0);
    std::vector<std::string> files;
    for (const char* name : {"Daily check-in", "Imported meeting", "Empty UID", "Damaged properties"}) {
        const int16_t row = RowOf(s, folder, name);
        ASSERT_GE(row, 0) << name;
        Opened item;
        ASSERT_TRUE(OpenItem(s, folder, row, &item)) << name;
        ZPHandle h = ZPNewHandle(0);
        VCalItemContext ctx;
        ctx.domain = "demo.example";
        ASSERT_TRUE(CalendarObjToVCalendar(h, &item.row, &item.fields, nullptr, nullptr, 0, 0, nullptr, ctx));
        files.push_back(Write("uid" + std::to_string(files.size()) + ".ics", stacktest::Bytes(h)));
        ZPDisposeHandle(h);
    }
    std::set<std::string> uids;
    for (const Reading& r : ReadWithPython("ics", files)) {
        EXPECT_EQ(r.count("uid"), 1u);
        if (r.count("uid")) uids.insert(r.at("uid"));
    }
    EXPECT_EQ(uids.size(), files.size());
}

// A calendar on another user's desktop opens through a link only while its access list names the
// user (or everyone) with some right; one outside every desktop always opens.
struct LinkCase {
    const char* name;
    const char* folder;
    const char* link;
    const char* user;  // an access-list entry of bob's calendar set first, or ""
    uint32_t rights;
    ZPErr code;
};

std::ostream& operator<<(std::ostream& out, const LinkCase& c) { return out << c.name; }

const LinkCase kLinks[] = {
    {"SharedWithTheUser", "Work calendar", "Bob's calendar", "", 0, 0},
    {"NoLongerShared", "Work calendar", "Bob's calendar", "demo", 0, 1030},
    {"SharedWithEveryoneInstead", "Work calendar", "Bob's calendar", "All Users", 0x1220, 0},
    {"OutsideEveryDesktop", "Calendar", "Team calendar", "demo", 0, 0},
};

class LinkedCalendarTest : public CalendarsTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkedCalendarTest, OpensWhileShared) {
    const LinkCase& c = GetParam();
    if (*c.user) {
        ASSERT_TRUE(store.SetRights(13, c.user, c.rights));
    }
    if (std::string(c.user) == "All Users") {
        ASSERT_TRUE(store.SetRights(13, "demo", 0));
    }
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    const int16_t folder = OpenFolder(s, c.folder);
    ASSERT_GE(folder, 0);
    const int16_t link = RowOf(s, folder, c.link);
    ASSERT_GE(link, 0);
    ZPErr code = s.OpenObject(folder, link, false);
    if (code == 0) code = s.WaitForObject(-1);
    EXPECT_EQ(code, c.code);
    if (c.code == 0) {
        EXPECT_TRUE(s.IsCalendarOpen(false));
        EXPECT_NE(s.GetCurrentObjID(), folder);
    } else {
        EXPECT_EQ(s.GetCurrentObjID(), folder) << "a refused open leaves the calendar current";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LinkedCalendarTest, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

// ---- access lists and quota -------------------------------------------------------------------

// The access list of a row of one of demo's folders as OpenACL reads it: its entries (user and
// rights word), or the code the open ends with.
struct AclCase {
    const char* name;
    const char* folder;  // "" demo's desktop
    const char* entry;
    bool unshare;        // bob's calendar no longer shared with demo
    ZPErr code;
    std::map<std::string, uint32_t> entries;
};

std::ostream& operator<<(std::ostream& out, const AclCase& c) { return out << c.name; }

const AclCase kAcls[] = {
    {"FolderWithItsList", "", "DAV", false, 0, {{"demo", 0xFFFF}, {"bob", 0x0001}}},
    {"FolderWithoutAList", "", "Task list", false, 0, {}},
    {"LinkReadsItsSourcesList", "Work calendar", "Bob's calendar", false, 0, {{"bob", 0xFFFF}, {"demo", 0x1220}}},
    {"LinkToACalendarNoLongerShared", "Work calendar", "Bob's calendar", true, 1030, {}},
    {"ItemIsNoContainer", "Contacts", "Erin Example", false, 1017, {}},
};

class AclTest : public CalendarsTest, public ::testing::WithParamInterface<AclCase> {};

TEST_P(AclTest, OpenACLReadsTheEntries) {
    const AclCase& c = GetParam();
    if (c.unshare) {
        ASSERT_TRUE(store.SetRights(13, "demo", 0));
    }
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    int16_t folder = -1;
    if (*c.folder) {
        folder = OpenFolder(s, c.folder);
    } else {
        ASSERT_EQ(s.OpenObject(0, -1, false), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        folder = s.GetCurrentObjID();
    }
    ASSERT_GE(folder, 0);
    const int16_t row = RowOf(s, folder, c.entry);
    ASSERT_GE(row, 0);
    ZPErr code = s.OpenACL(folder, row, 0);
    if (code == 0) code = s.WaitForObject(-1);
    ASSERT_EQ(code, c.code);
    if (code != 0) {
        EXPECT_EQ(s.GetCurrentObjID(), folder);
        return;
    }
    std::map<std::string, uint32_t> read;
    CInetObject* acl = s.GetInetObject(-1);
    ASSERT_NE(acl, nullptr);
    for (CRecordDataStore* rows : {static_cast<CRecordDataStore*>(s.GetObjectAttachmentList(-1)), acl->ListingStore()})
        for (int32_t i = 0; rows && i < rows->RowCount(); i++)
            if (const MLItem* e = rows->GetItem(i); e && e->ObjType == 29)
                read[ItemText(e, 8010)] = uint32_t(MLItem::GetFieldLong(e, 8029));
    EXPECT_EQ(read, c.entries);
}

INSTANTIATE_TEST_SUITE_P(Table, AclTest, ::testing::ValuesIn(kAcls),
                         [](const ::testing::TestParamInfo<AclCase>& i) { return std::string(i.param.name); });

// The quota a user's profile tells: demo's limit with the disk use of the desktop now (it grows
// with what is stored there), and no limit (2147483647) for a user without a quota.
TEST_F(CalendarsTest, QuotaOfTheProfile) {
    struct Row {
        const char* user;
        const char* password;
        int32_t limit;
    };
    const Row rows[] = {{"demo", "demo-pass", 1000000}, {"bob", "Builder42", 2147483647}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.user);
        GatewaySession s;
        ASSERT_EQ(LoginAs(s, r.user, r.password), 0);
        EXPECT_EQ(s.GetSysProfileNumber(7010), r.limit);
        EXPECT_LE(s.GetSysProfileNumber(7009), r.limit);
    }
    // 200 KB more on demo's desktop: the next login is told 200 KB more in use.
    int32_t before = 0;
    {
        GatewaySession s;
        ASSERT_EQ(LoginAs(s, "demo", "demo-pass"), 0);
        before = s.GetSysProfileNumber(7009);
        ASSERT_EQ(s.Logout(1, 0), 0);
    }
    std::string err;
    ASSERT_TRUE(store.Seed("object 51099 51020 FILE big.bin\ndata 51099 12 pattern 204800\n", &err)) << err;
    GatewaySession s;
    ASSERT_EQ(LoginAs(s, "demo", "demo-pass"), 0);
    EXPECT_EQ(s.GetSysProfileNumber(7009), before + 200);
}

// ---- contacts ------------------------------------------------------------------------------

struct ContactCase {
    const char* name;
    const char* entry;
    int32_t version;  // 0 the writer's default, 3 or 4
    std::map<std::string, std::string> expected;
};

std::ostream& operator<<(std::ostream& out, const ContactCase& c) { return out << c.name; }

const ContactCase kContacts[] = {
    {"ContactWithPhotoAndTwoAddresses", "Erin Example", 0,
     {{"fn", "Erin Example"},
      {"n", "Example;Erin"},
      {"title", "Engineer"},
      {"org", "Example Ltd;;"},
      {"tel", "+1 555 0100"},
      {"note", "Met at the spring fair."},
      {"bday", "*"},
      {"emails", "HOME:erin@home.example,WORK:erin@work.example"},
      {"uid", "*"},
      // The seed's picture: 147 bytes of blob, 74 of them the header.
      {"photo", "PNG:73"}}},
    {"ContactAsVersion4", "Erin Example", 4,
     {{"fn", "Erin Example"},
      {"n", "Example;Erin"},
      {"title", "Engineer"},
      {"org", "Example Ltd;;"},
      {"tel", "+1 555 0100"},
      {"note", "Met at the spring fair."},
      {"bday", "*"},
      {"kind", "individual"},
      {"emails", "HOME:erin@home.example,WORK:erin@work.example"},
      {"uid", "*"},
      {"photo", "PNG:73"}}},
    {"ContactWhosePhotoIsEmpty", "Frank Empty", 0,
     {{"fn", "Frank Empty"}, {"n", "Empty;Frank"}, {"emails", "WORK:frank@work.example"}, {"uid", "*"}}},
    {"GroupWithItsMembers", "Demo friends", 0,
     {{"fn", "Demo friends"},
      {"n", "Demo friends;"},
      {"kind", "group"},
      {"uid", "*"},
      {"members", "mailto:erin@work.example,mailto:frank@work.example"}}},
};

class ContactsTest : public CalendarsTest, public ::testing::WithParamInterface<ContactCase> {};

TEST_P(ContactsTest, WrittenAsContactClientsReadThem) {
    const ContactCase& c = GetParam();
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    const int16_t folder = OpenFolder(s, "Contacts");
    ASSERT_GE(folder, 0);
    const int16_t row = RowOf(s, folder, c.entry);
    ASSERT_GE(row, 0);
    Opened item;
    ASSERT_TRUE(OpenItem(s, folder, row, &item));
    ZPHandle h = ZPNewHandle(0);
    ASSERT_NE(h, ZPHandle(0));
    VCardContext ctx;
    ctx.domain = "demo.example";
    ctx.itemDate = 3888000000u;
    ctx.serverZone = zone;
    const bool written = ContactObjToVCard(h, &item.fields, &item.row, item.people, nullptr, c.version, ctx);
    const std::string text = stacktest::Bytes(h);
    ZPDisposeHandle(h);
    ASSERT_TRUE(written);
    const std::vector<Reading> read = ReadWithPython("vcf", {Write("card.vcf", text)});
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(Matches(read[0], c.expected)) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, ContactsTest, ::testing::ValuesIn(kContacts),
                         [](const ::testing::TestParamInfo<ContactCase>& i) { return std::string(i.param.name); });

// ---- the meeting sorter over a date range ----------------------------------------------------

// A calendar laid out over [start, end) with linked calendars opened to the depth: the entries
// listed, by name, each with its count of occurrences and whether it is a task.
struct SorterCase {
    const char* name;
    const char* folder;
    uint32_t start, end;
    uint8_t depth;
    std::map<std::string, int> occurrences;
    std::set<std::string> tasks;
};

std::ostream& operator<<(std::ostream& out, const SorterCase& c) { return out << c.name; }

constexpr uint32_t kDay = 86400;
constexpr uint32_t kMar15 = 3887913600u, kMar22 = kMar15 + 7 * kDay, kMar29 = kMar22 + 7 * kDay;

const SorterCase kSorts[] = {
    {"WeekWithTheLinkedCalendar", "Work calendar", kMar22, kMar29, 1,
     {{"Design review", 1}, {"Daily check-in", 6}, {"Lunch with Carol", 1}, {"Imported meeting", 1},
      {"Empty UID", 1}, {"Damaged properties", 1}, {"Bob's planning", 1}},
     {}},
    {"WeekWithoutOpeningLinks", "Work calendar", kMar22, kMar29, 0,
     {{"Design review", 1}, {"Daily check-in", 6}, {"Lunch with Carol", 1}, {"Imported meeting", 1},
      {"Empty UID", 1}, {"Damaged properties", 1}},
     {}},
    {"NextWeekUpToTheDailyEnd", "Work calendar", kMar29, kMar29 + 7 * kDay, 1,
     {{"Design review", 1}, {"Daily check-in", 5}},
     {}},
    {"WeekBeforeNothing", "Work calendar", kMar15, kMar22, 1, {}, {}},
    {"TasksOfTheWeekBefore", "Task list", kMar15, kMar22, 1,
     {{"File expenses", 1}, {"Water plants", 1}},
     {"File expenses", "Water plants"}},
    {"TasksOfTheWeek", "Task list", kMar22, kMar29, 1, {{"Write report", 1}}, {"Write report"}},
};

class SorterTest : public CalendarsTest, public ::testing::WithParamInterface<SorterCase> {};

TEST_P(SorterTest, ListsEachEntryOfTheRange) {
    const SorterCase& c = GetParam();
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    const int16_t folder = OpenFolder(s, c.folder);
    ASSERT_GE(folder, 0);
    ASSERT_TRUE(s.IsCalendarOpen(false));
    MeetingSorterRequest r{};
    r.rangeStart = c.start;
    r.rangeEnd = c.end;
    r.depthLimit = c.depth;
    r.options = 2;
    ASSERT_EQ(s.RunMeetingSorter(&r), 0);
    EXPECT_EQ(s.GetCurrentObjID(), folder) << "the run ends in the calendar it began in";
    const CMeetingSorter* sorter = s.Sorter();
    ASSERT_NE(sorter, nullptr);
    std::map<std::string, int> listed;
    std::set<std::string> tasks;
    for (int i = 0; i < sorter->Count(); i++) {
        const tMeeting& m = sorter->Meeting(i);
        // The entry by its message id, whose low half is its store number; an entry of the calendar
        // the run began in is also the row the sorter names (the linked ones are closed again).
        std::optional<CoreObject> o = store.GetObject(int64_t(m.idLow));
        const std::string name = o ? o->name : "(no object " + std::to_string(m.idLow) + ")";
        if (m.objID == folder) {
            EXPECT_EQ(ItemText(s.GetObjectListItem(folder, m.index), 8010), name);
        }
        listed[name]++;
        if (m.toDo) tasks.insert(name);
    }
    EXPECT_EQ(listed, c.occurrences);
    EXPECT_EQ(tasks, c.tasks);
}

INSTANTIATE_TEST_SUITE_P(Table, SorterTest, ::testing::ValuesIn(kSorts),
                         [](const ::testing::TestParamInfo<SorterCase>& i) { return std::string(i.param.name); });

}  // namespace calendarstest
